/*
 * Checks how an interferogram becomes a full or a mini single beam, from the settings and the
 * laser wavenumber to the axis, the filter replies and the shared engine. Typically a test builds
 * a synthetic interferogram of cosine lines, puts keys into a MetaVals, calls CreateSBeam or posts
 * a DFilterMsg, and compares points, axis limits and written-back keys with values worked out
 * here. The conversion writes into the MetaVals it is given, so runs that are compared with each
 * other get separate ones. The fixture gives each test its own pair of filters, while the engine
 * behind them is shared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "DFilterMsg.h"
#include <nalto/DQueue.h>
#include "DataObjTestSupport.h"
#include <nalto/DataTypes.h>
#include <nalto/Igram.h>
#include "DataAllocators.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/MiniSBeam.h>
#include "MiniSBeamCreator.h"
#include "ProcTestSupport.h"
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include "SBeamCreator.h"
#include "SBeamEngine.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A spectral line of a synthetic interferogram: a cosine with `bin` cycles
// per 8192 points (the transform size of resolution 4 with 512 phase
// points), in phase at the centerburst.
struct Line {
  double bin;
  // Relative height of the line; tests rely on the order of the amplitudes, not on the absolute
  // scale of the single beam.
  double amp;
};

template <class T>
using Ref = DataRef<T>;

// Returns a reference the caller must release, or nullptr when the allocation or the write lock
// fails. With n = 0 the loop is skipped and a valid but empty interferogram results, which is not
// a failure.
Igram* MakeIgram(std::int32_t n, std::int32_t center, std::initializer_list<Line> lines) {
  Igram* ig = IgramAllocator::Instance().Alloc(n);
  if (!ig) return nullptr;
  void* p = nullptr;
  if (ig->LockForWrite(&p) != 0) {
    ig->Release();
    return nullptr;
  }
  auto* x = static_cast<double*>(p);
  for (std::int32_t i = 0; i < n; ++i) {
    double v = 0.0;
    // At i = center each cosine is 1, so the lines add up to the centerburst: 1.0 + 0.6 + 0.3 =
    // 1.9 for the default interferogram.
    for (const Line& l : lines) v += l.amp * std::cos(2.0 * kPi * l.bin * (i - center) / 8192.0);
    x[i] = v;
  }
  // Besides ending the write lock, this sets the state and the number of points that readers will
  // see.
  ig->UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(n));
  return ig;
}

// The default test interferogram: three lines, the centerburst at 800.
Igram* DefaultIgram() { return MakeIgram(5200, 800, {{1001, 1.0}, {2003, 0.6}, {2999, 0.3}}); }

MetaVals* NewMeta() { return MetaValsAllocator::Instance().Alloc(-1); }

// Laser keys for a wavenumber nu with the temperature correction on and
// neutral (slope 0, intercept nu), and the given standardization type.
void SetLaser(MetaVals* m, float nu, std::int32_t stdType) {
  m->SetFloat(MKEY_SBEAM_LASWAVENUM, nu);
  // A usable temperature keeps the correction on. Without it the conversion would reset the type
  // to 0, and tests asking for type 1 or 2 would never reach the regridding.
  m->SetFloat(MKEY_HW_TEMP_EXT0, 25.0f);
  m->SetFloat(MKEY_SBEAM_LASTEMP_SLOPE, 0.0f);
  m->SetFloat(MKEY_SBEAM_LASTEMP_INTERCEPT, nu);
  m->SetInt(MKEY_SBEAM_LASSTD_TYPE, stdType);
}

float GetF(MetaVals* m, std::uint32_t key) {
  // The start value serves as a mark for a missing key: tests compare with -12345 to show that a
  // key was not written.
  float f = -12345.0f;
  m->GetFloat(key, &f);
  return f;
}
std::int32_t GetI(MetaVals* m, std::uint32_t key) {
  std::int32_t v = -12345;
  m->GetInt(key, &v);
  return v;
}

// Index of the largest value within +-w of i.
std::int32_t PeakNear(const std::vector<double>& v, double i, std::int32_t w) {
  // The expected position may be fractional, so it is rounded first: 500.75 with w = 10 searches
  // 491 to 511.
  const auto c = static_cast<std::int32_t>(std::lround(i));
  std::int32_t best = std::max(0, c - w);
  // The window is clipped to the vector at both ends. As only a larger value replaces the best
  // one, the lowest index wins a tie.
  for (std::int32_t k = std::max(0, c - w); k <= std::min<std::int32_t>(v.size() - 1, c + w); ++k) {
    if (v[k] > v[best]) best = k;
  }
  return best;
}

// Natural cubic spline through y[0 .. n-1] at x = 0, 1, ..., n-1.
class NaturalSpline {
 public:
  // Independent reference for the type 2 regridding. It solves for the second derivatives at the
  // points and needs at least two values, because n - 2 is computed unsigned. For y = 0, 1, 0 the
  // one inner row gives rhs = -12 and m = 4, so the second derivative in the middle is -3.
  explicit NaturalSpline(const std::vector<double>& y) : m_y(y), m_y2(y.size(), 0.0) {
    const std::size_t n = y.size();
    // y2[i-1] + 4 y2[i] + y2[i+1] = 6 (y[i+1] - 2 y[i] + y[i-1]), ends 0:
    // forward elimination and back substitution.
    std::vector<double> c(n, 0.0), d(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double rhs = 6.0 * (y[i + 1] - 2.0 * y[i] + y[i - 1]);
      const double m = 4.0 - c[i - 1];
      c[i] = 1.0 / m;
      d[i] = (rhs - d[i - 1]) / m;
    }
    // Runs downwards because each value needs its right neighbour. It stops at 1, so the first and
    // last second derivatives keep the 0 that makes the spline natural.
    for (std::size_t i = n - 2; i >= 1; --i) m_y2[i] = d[i] - c[i] * m_y2[i + 1];
  }
  // Needs t >= 0, as the cast to an unsigned index takes the integer part. For y = 0, 1, 0 and t =
  // 0.5 the linear part is 0.5 and the curvature adds 0.375 * 3 / 6 = 0.1875, giving 0.6875.
  double At(double t) const {
    auto k = static_cast<std::size_t>(t);
    // At or beyond the last point there is no right neighbour to read, so the last value is
    // returned.
    if (k >= m_y.size() - 1) return m_y.back();
    const double b = t - k, a = 1.0 - b;
    return a * m_y[k] + b * m_y[k + 1] + ((a * a * a - a) * m_y2[k] + (b * b * b - b) * m_y2[k + 1]) / 6.0;
  }

 private:
  std::vector<double> m_y, m_y2;
};

// Sends one request to a filter and waits for its reply.
DFilterMsg* Convert(Filter& f, DQueue& replies, GenericData* source, MetaVals* meta) {
  // The message gets a source reference of its own, so the caller keeps the one it holds. The meta
  // is passed without an extra reference and must stay alive until the reply is in.
  if (source) source->AddRef();
  auto* msg = new DFilterMsg(&replies, source, nullptr, nullptr, meta, nullptr);
  if (f.PostMsg(msg) != 0) {
    msg->Release();
    return nullptr;
  }
  // The caller must release the reply. The result is nullptr if what was taken is not a
  // DFilterMsg, so callers check it before use.
  return dynamic_cast<DFilterMsg*>(ProcTakeMsg(replies, 20000));
}

// Both filters are new for each test, so counters such as the spline build count start at 0
// whatever ran before.
class SBeamCreatorTest : public ::testing::Test {
 protected:
  SBeamCreator sbeam;
  MiniSBeamCreator mini;
};

// --- settings -----------------------------------------------------------

TEST_F(SBeamCreatorTest, SettingsTakeTheKeysAndTheirDefaults) {
  Ref<MetaVals> empty(NewMeta());
  ASSERT_NE(empty.get(), nullptr);
  DLSSettings s;
  sbeam.GetSettings(&s, empty.get());
  EXPECT_EQ(s.Size, 36);
  EXPECT_EQ(s.Resolution, 4);
  EXPECT_EQ(s.PhasePts, 512);
  EXPECT_EQ(s.Apod, 1);
  EXPECT_EQ(s.ZeroFill, 0);
  EXPECT_EQ(s.OffsetCorr, 0);
  EXPECT_EQ(s.PhaseType, 1);
  EXPECT_EQ(s.PhaseApod, 1);
  EXPECT_EQ(s.Reserved, 0);
  EXPECT_EQ(s.SingleSided, 1);
  // Must come before the mini filter sees the same MetaVals, since that one writes its defaults
  // into it.
  EXPECT_EQ(empty->GetList().Count(), 0u) << "the full single beam writes nothing back";

  DLSSettings n;
  sbeam.GetSettings(&n, nullptr);
  // Comparing the bytes covers the whole structure at once, including Size and Reserved.
  EXPECT_EQ(std::memcmp(&n, &s, sizeof s), 0) << "without MetaVals every field is its default";

  DLSSettings m;
  mini.GetSettings(&m, empty.get());
  EXPECT_EQ(m.Resolution, 16);
  EXPECT_EQ(m.PhasePts, 128);
  EXPECT_EQ(m.Apod, 1);
  EXPECT_EQ(m.PhaseType, 1);
  EXPECT_EQ(GetI(empty.get(), MKEY_GEN_MINI_RES), 16) << "the mini defaults are written back";
  EXPECT_EQ(GetI(empty.get(), MKEY_GEN_MINI_PHASE_PTS), 128);

  // Set keys are taken; negative ones give the default.
  Ref<MetaVals> set(NewMeta());
  // The full and mini keys get different values here, so a filter that read the other one's
  // resolution or phase points would be noticed.
  set->SetInt(MKEY_GEN_RES, 8);
  set->SetInt(MKEY_GEN_PHASE_PTS, -1);
  set->SetInt(MKEY_GEN_MINI_RES, 32);
  set->SetInt(MKEY_GEN_MINI_PHASE_PTS, 64);
  set->SetInt(MKEY_SBEAM_APODIZATION, 4);
  set->SetInt(MKEY_SBEAM_ZERO_FILL, 1);
  set->SetInt(MKEY_SBEAM_OFFSET_CORRECTION, 2);
  set->SetInt(MKEY_SBEAM_PHASE_TYPE, -5);
  set->SetInt(MKEY_SBEAM_PHASE_APODIZATION, 7);
  sbeam.GetSettings(&s, set.get());
  EXPECT_EQ(s.Resolution, 8);
  EXPECT_EQ(s.PhasePts, 512);
  EXPECT_EQ(s.Apod, 4);
  EXPECT_EQ(s.ZeroFill, 1);
  EXPECT_EQ(s.OffsetCorr, 2);
  EXPECT_EQ(s.PhaseType, 1);
  EXPECT_EQ(s.PhaseApod, 7);
  // The default of 512 replaces -1 only in the settings; the MetaVals keeps what was stored.
  EXPECT_EQ(GetI(set.get(), MKEY_GEN_PHASE_PTS), -1) << "the full single beam leaves the key";
  mini.GetSettings(&m, set.get());
  EXPECT_EQ(m.Resolution, 32);
  EXPECT_EQ(m.PhasePts, 64);
  EXPECT_EQ(m.Apod, 4);
  EXPECT_EQ(m.ZeroFill, 1);
}

// --- laser wavenumber ---------------------------------------------------

TEST(SBeamLaserWavenumberTest, CorrectionRules) {
  constexpr float kAbsent = -1e30f;  // marks a key the case does not set
  // Built from its bits with memcpy, as a conversion from a number could not give this exact
  // pattern.
  const float nanA = [] {
    std::uint32_t b = 0xFFFFFFFFu;
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }();
  const float nanB = [] {
    std::uint32_t b = 0x7FFFFFFFu;
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }();
  // One row of inputs with the expected wavenumber and type. The three marks for absent values
  // differ because 0 is a meaningful input for the switch and the type, and -2 is one for the
  // type.
  struct Case {
    const char* what;
    float nu, temp, slope, offset;
    std::int32_t off;      // -1: absent
    std::int32_t stdType;  // -100: absent
    double wantNu;
    std::int32_t wantType;
  };
  // 0.1 * 25 + 7000 = 7002.5 lies 627.5 from 7630, less than half of it (3815), and is taken; 0.1
  // * 25 + 1000 = 1002.5 lies 6627.5 away, so 7630 stays, yet the type is still 2. Slope -2.0
  // would give a plausible 6950 but is refused as a value. Where the correction does not apply,
  // the type falls to 0 even if 1 or 2 was asked for; where it applies and no type is set, it is
  // 2.
  const Case cases[] = {
      {"nothing set", kAbsent, kAbsent, kAbsent, kAbsent, -1, -100, 7630.0, 0},
      {"within half: corrected", 7630.0f, 25.0f, 0.1f, 7000.0f, -1, -100, 0.1f * 25.0 + 7000.0, 2},
      {"beyond half: kept", 7630.0f, 25.0f, 0.1f, 1000.0f, -1, -100, 7630.0, 2},
      {"temperature 950", 7630.0f, 950.0f, 0.1f, 7000.0f, -1, -100, 7630.0, 0},
      {"temperature 0", 7630.0f, 0.0f, 0.1f, 7000.0f, -1, -100, 7630.0, 0},
      {"temperature 899.5", 7630.0f, 899.5f, 0.0f, 7600.0f, -1, -100, 7600.0, 2},
      {"switched off", 7630.0f, 25.0f, 0.1f, 7000.0f, 1, -100, 7630.0, 0},
      {"switch 0", 7630.0f, 25.0f, 0.1f, 7000.0f, 0, -100, 0.1f * 25.0 + 7000.0, 2},
      {"slope absent", 7630.0f, 25.0f, kAbsent, 7000.0f, -1, -100, 7630.0, 0},
      {"slope -2.0", 7630.0f, 25.0f, -2.0f, 7000.0f, -1, -100, 7630.0, 0},
      {"offset 0xFFFFFFFF", 7630.0f, 25.0f, 0.1f, nanA, -1, -100, 7630.0, 0},
      {"slope 0x7FFFFFFF", 7630.0f, 25.0f, nanB, 7000.0f, -1, -100, 7630.0, 0},
      {"slope another NaN", 7630.0f, 25.0f, std::nanf(""), 7000.0f, -1, -100, 7630.0, 0},
      {"slope infinite", 7630.0f, 25.0f, INFINITY, 7000.0f, -1, -100, 7630.0, 0},
      {"wavenumber 0", 0.0f, kAbsent, kAbsent, kAbsent, -1, -100, 7630.0, 0},
      {"wavenumber negative", -5.0f, kAbsent, kAbsent, kAbsent, -1, 1, 7630.0, 0},
      {"wavenumber NaN", std::nanf(""), kAbsent, kAbsent, kAbsent, -1, -100, 7630.0, 0},
      {"wavenumber kept uncorrected", 7650.0f, kAbsent, kAbsent, kAbsent, -1, 2, 7650.0, 0},
      {"type 1 kept", 7630.0f, 20.0f, -0.47f, 7636.98f, -1, 1, -0.47f * 20.0 + 7636.98f, 1},
      {"type -2 means 2", 7630.0f, 20.0f, -0.47f, 7636.98f, -1, -2, -0.47f * 20.0 + 7636.98f, 2},
      {"type 0 kept", 7630.0f, 20.0f, 0.0f, 7630.0f, -1, 0, 7630.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<MetaVals> m(NewMeta());
    ASSERT_NE(m.get(), nullptr);
    // The NaN rows pass this kind of test too, because a NaN is unequal to everything; their keys
    // are therefore really set.
    if (c.nu != kAbsent) m->SetFloat(MKEY_SBEAM_LASWAVENUM, c.nu);
    if (c.temp != kAbsent) m->SetFloat(MKEY_HW_TEMP_EXT0, c.temp);
    if (c.slope != kAbsent) m->SetFloat(MKEY_SBEAM_LASTEMP_SLOPE, c.slope);
    if (c.offset != kAbsent) m->SetFloat(MKEY_SBEAM_LASTEMP_INTERCEPT, c.offset);
    if (c.off >= 0) m->SetInt(MKEY_SBEAM_LASTEMP_CORR_OFF, c.off);
    if (c.stdType != -100) m->SetInt(MKEY_SBEAM_LASSTD_TYPE, c.stdType);
    double nu = 0.0;
    std::int32_t type = -99;
    EXPECT_EQ(SBeamCreator::ComputeLaserWavenumber(m.get(), &nu, &type), 0);
    // The tolerance demands double arithmetic on the float keys. 0.1f * 25.0 is about 2.500000037,
    // and a sum rounded to float would lose the last part and miss by more than 1e-9.
    EXPECT_NEAR(nu, c.wantNu, 1e-9);
    EXPECT_EQ(type, c.wantType);
    EXPECT_EQ(GetI(m.get(), MKEY_SBEAM_LASSTD_TYPE), c.wantType) << "the type is written back";
  }
  double nu = 0.0;
  std::int32_t type = -99;
  // Even when it reports -1 the outputs are filled with usable defaults, which replace the start
  // values 0.0 and -99.
  EXPECT_EQ(SBeamCreator::ComputeLaserWavenumber(nullptr, &nu, &type), -1);
  EXPECT_EQ(nu, 7630.0);
  EXPECT_EQ(type, 0);
}

// --- the single beam ----------------------------------------------------

// Type 0: the measured axis 0 .. nu * (n-1)/n, lines at their bins, and the
// wavenumber used, the type and the axis limits in the MetaVals. The
// temperature-corrected wavenumber 7002.5 is the one used.
TEST_F(SBeamCreatorTest, MeasuredAxisFollowsTheLaser) {
  Ref<Igram> ig(DefaultIgram());
  Ref<MetaVals> m(NewMeta());
  ASSERT_TRUE(ig.get() && m.get());
  m->SetFloat(MKEY_SBEAM_LASWAVENUM, 7630.0f);
  m->SetFloat(MKEY_HW_TEMP_EXT0, 25.0f);
  m->SetFloat(MKEY_SBEAM_LASTEMP_SLOPE, 0.1f);
  m->SetFloat(MKEY_SBEAM_LASTEMP_INTERCEPT, 7000.0f);
  // Type 0 keeps the measured axis although the correction applies, so the test sees the corrected
  // wavenumber without any regridding.
  m->SetInt(MKEY_SBEAM_LASSTD_TYPE, 0);
  Ref<SBeam> sb(sbeam.CreateSBeam(ig.get(), m.get()));
  ASSERT_NE(sb.get(), nullptr);
  EXPECT_EQ(sb->GetType(), DATATYPE_SBEAM);
  EXPECT_EQ(sb->GetSize(), 4096u);
  EXPECT_EQ(sb->GetDataState(), DATASTATE_VALID);
  EXPECT_EQ(sb->GetResolution(), 4);
  const double nu = 0.1f * 25.0 + 7000.0;
  double first = -1, last = -1;
  sb->GetXRange(&first, &last);
  EXPECT_EQ(first, 0.0);
  // The axis has 4096 points from 0 with a spacing of nu / 4096, so the last one is a step short
  // of nu: about 7000.79 for 7002.5.
  EXPECT_DOUBLE_EQ(last, nu * 4095.0 / 4096.0);
  EXPECT_FLOAT_EQ(GetF(m.get(), MKEY_SBEAM_LASWAVENUM_USED), 7002.5f);
  EXPECT_EQ(GetI(m.get(), MKEY_SBEAM_LASSTD_TYPE), 0);
  EXPECT_EQ(GetF(m.get(), MKEY_SBEAM_LASWAVENUM_MIN), 0.0f);
  EXPECT_FLOAT_EQ(GetF(m.get(), MKEY_SBEAM_LASWAVENUM_MAX), static_cast<float>(last));
  EXPECT_EQ(GetF(m.get(), MKEY_SBEAM_MINI_WAVENUM_MAX), -12345.0f) << "mini keys untouched";

  const std::vector<double> v = DataObjValues<double>(*sb);
  for (double bin : {1001.0, 2003.0, 2999.0}) {
    SCOPED_TRACE(bin);
    // The lines have whole cycle counts over the transform length, so each must peak exactly at
    // the index equal to its bin.
    EXPECT_EQ(PeakNear(v, bin, 40), static_cast<std::int32_t>(bin));
    // Thirty points away the line must have dropped below a fiftieth of its peak, which shows that
    // it is narrow and not merely the local maximum.
    EXPECT_GT(v[static_cast<std::size_t>(bin)], 50.0 * std::fabs(v[static_cast<std::size_t>(bin) + 30]));
  }
  EXPECT_GT(v[1001], v[2003]);
  EXPECT_GT(v[2003], v[2999]);
}

// Type 1 puts onto the standard axis the linear interpolation of the
// measured single beam, type 2 its natural cubic spline. Points of the standard
// axis beyond the measured one are 0.
TEST_F(SBeamCreatorTest, StandardAxisRegridding) {
  Ref<Igram> ig(DefaultIgram());
  ASSERT_NE(ig.get(), nullptr);
  // Chosen below the standard wavenumber, so that the end of the standard axis lies outside the
  // measured data.
  constexpr float kNu = 7500.0f;
  // Each run gets its own MetaVals because the type, the wavenumber used and the axis limits are
  // written into it.
  Ref<MetaVals> m0(NewMeta()), m1(NewMeta()), m2(NewMeta());
  SetLaser(m0.get(), kNu, 0);
  SetLaser(m1.get(), kNu, 1);
  SetLaser(m2.get(), kNu, 2);
  Ref<SBeam> s0(sbeam.CreateSBeam(ig.get(), m0.get()));
  Ref<SBeam> s1(sbeam.CreateSBeam(ig.get(), m1.get()));
  Ref<SBeam> s2(sbeam.CreateSBeam(ig.get(), m2.get()));
  ASSERT_TRUE(s0.get() && s1.get() && s2.get());
  const std::int32_t n = 4096;
  const double stdLast = 7633.587890625 * (n - 1) / n;
  for (SBeam* s : {s1.get(), s2.get()}) {
    double first = -1, last = -1;
    s->GetXRange(&first, &last);
    EXPECT_EQ(first, 0.0);
    EXPECT_DOUBLE_EQ(last, stdLast);
    ASSERT_EQ(s->GetSize(), static_cast<std::uint32_t>(n));
  }
  EXPECT_EQ(GetI(m1.get(), MKEY_SBEAM_LASSTD_TYPE), 1);
  EXPECT_EQ(GetI(m2.get(), MKEY_SBEAM_LASSTD_TYPE), 2);
  EXPECT_FLOAT_EQ(GetF(m2.get(), MKEY_SBEAM_LASWAVENUM_MAX), static_cast<float>(stdLast));
  EXPECT_FLOAT_EQ(GetF(m2.get(), MKEY_SBEAM_LASWAVENUM_USED), kNu);

  // The type 0 result is the input from which the expected values of both regridded results are
  // calculated.
  const std::vector<double> v0 = DataObjValues<double>(*s0);
  const std::vector<double> v1 = DataObjValues<double>(*s1);
  const std::vector<double> v2 = DataObjValues<double>(*s2);
  const double peak = *std::max_element(v0.begin(), v0.end());
  const double f0 = static_cast<double>(kNu) / n;  // measured spacing
  const double fs = stdLast / (n - 1);
  const NaturalSpline spline(v0);
  std::int32_t zeros = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    // fs / f0 is about 1.0178, so the standard axis runs ahead of the measured one: i = 1000 falls
    // at t = 1017.8, between measured points 1017 and 1018.
    const double t = i * fs / f0;  // position on the measured axis, in points
    // The last measured point is 4095, which i = 4023 (t = 4094.7) does not pass and i = 4024 (t =
    // 4095.7) does. That leaves 72 zeros, from 4024 to 4095.
    if (t > n - 1) {
      ASSERT_EQ(v1[i], 0.0) << i;
      ASSERT_EQ(v2[i], 0.0) << i;
      ++zeros;
      continue;
    }
    // The limit keeps k + 1 inside the vector if t falls exactly on the last point.
    const auto k = std::min<std::int32_t>(static_cast<std::int32_t>(t), n - 2);
    const double lin = v0[k] + (t - k) * (v0[k + 1] - v0[k]);
    // The tolerance is scaled by the highest peak, so it does not depend on how the engine scales
    // its output.
    ASSERT_NEAR(v1[i], lin, 1e-9 * peak) << i;
    ASSERT_NEAR(v2[i], spline.At(t), 1e-9 * peak) << i;
  }
  // The standard axis reaches beyond the measured one by about 72 points.
  EXPECT_NEAR(zeros, n * (1.0 - 7500.0 / 7633.587890625), 2.0);
  // The lines sit at their wavenumbers on the standard axis.
  for (double bin : {1001.0, 2003.0, 2999.0}) {
    // Bin 1001 moves to 1001 * f0 / fs, about 983.5, so the nearest index can only agree to within
    // a point.
    EXPECT_LE(std::abs(PeakNear(v2, bin * f0 / fs, 40) - bin * f0 / fs), 1.0) << bin;
  }
}

// The spline is set up once per point count and reused for the next scans.
TEST_F(SBeamCreatorTest, SplineIsReusedForTheSameLength) {
  Ref<Igram> ig(DefaultIgram());
  ASSERT_NE(ig.get(), nullptr);
  EXPECT_EQ(sbeam.GetSplineBuildCount(), 0u);
  for (int i = 0; i < 3; ++i) {
    Ref<MetaVals> m(NewMeta());
    // The wavenumber changes from scan to scan (7630, 7629, 7628) while the length stays, showing
    // that the spline setup depends on the point count alone.
    SetLaser(m.get(), 7630.0f - i, 2);
    Ref<SBeam> s(sbeam.CreateSBeam(ig.get(), m.get()));
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(s->GetSize(), 4096u);
  }
  EXPECT_EQ(sbeam.GetSplineBuildCount(), 1u);
  Ref<MetaVals> m(NewMeta());
  SetLaser(m.get(), 7630.0f, 2);
  // One level of zero filling doubles the 4096 points to 8192.
  m->SetInt(MKEY_SBEAM_ZERO_FILL, 1);
  Ref<SBeam> s(sbeam.CreateSBeam(ig.get(), m.get()));
  ASSERT_NE(s.get(), nullptr);
  EXPECT_EQ(s->GetSize(), 8192u);
  EXPECT_EQ(sbeam.GetSplineBuildCount(), 2u) << "a new length sets the spline up again";
}

// A temperature of 950 means no correction, type 0 and no re-gridding.
TEST_F(SBeamCreatorTest, TemperatureOutOfRangeKeepsTheMeasuredAxis) {
  Ref<Igram> ig(DefaultIgram());
  Ref<MetaVals> m(NewMeta());
  ASSERT_TRUE(ig.get() && m.get());
  m->SetFloat(MKEY_SBEAM_LASWAVENUM, 7630.0f);
  m->SetFloat(MKEY_HW_TEMP_EXT0, 950.0f);
  m->SetFloat(MKEY_SBEAM_LASTEMP_SLOPE, 0.1f);
  m->SetFloat(MKEY_SBEAM_LASTEMP_INTERCEPT, 7000.0f);
  // Type 2 is asked for on purpose: the 0 read back further down then comes from the refused
  // temperature, not from the request.
  m->SetInt(MKEY_SBEAM_LASSTD_TYPE, 2);
  Ref<SBeam> s(sbeam.CreateSBeam(ig.get(), m.get()));
  ASSERT_NE(s.get(), nullptr);
  double first = -1, last = -1;
  s->GetXRange(&first, &last);
  EXPECT_DOUBLE_EQ(last, 7630.0 * 4095 / 4096);
  EXPECT_EQ(GetI(m.get(), MKEY_SBEAM_LASSTD_TYPE), 0);
  EXPECT_EQ(sbeam.GetSplineBuildCount(), 0u);
  // On the standard axis this line would fall near 2003 * 7630 / 7633.59 = 2002.06, so a peak at
  // exactly 2003 also shows that the data were not regridded.
  EXPECT_EQ(PeakNear(DataObjValues<double>(*s), 2003, 40), 2003);
}

// A standardization type the system does not know leaves the single beam
// on its measured axis, complete, and says so in the MetaVals.
TEST_F(SBeamCreatorTest, UnknownStandardizationTypeKeepsTheData) {
  Ref<Igram> ig(DefaultIgram());
  Ref<MetaVals> m0(NewMeta()), m7(NewMeta());
  SetLaser(m0.get(), 7630.0f, 0);
  SetLaser(m7.get(), 7630.0f, 7);
  Ref<SBeam> s0(sbeam.CreateSBeam(ig.get(), m0.get()));
  Ref<SBeam> s7(sbeam.CreateSBeam(ig.get(), m7.get()));
  ASSERT_TRUE(s0.get() && s7.get());
  // Exact equality is meant: an unknown type must give the very points of type 0, not merely
  // similar ones.
  EXPECT_EQ(DataObjValues<double>(*s7), DataObjValues<double>(*s0));
  double l0 = 0, l7 = 0;
  s0->GetXRange(nullptr, &l0);
  s7->GetXRange(nullptr, &l7);
  EXPECT_EQ(l7, l0);
  EXPECT_EQ(GetI(m7.get(), MKEY_SBEAM_LASSTD_TYPE), 0);
}

// The mini filter takes the same interferogram but has its own resolution, result type and axis
// keys. The last point lies at 7630 * 1023 / 1024, about 7622.55.
TEST_F(SBeamCreatorTest, MiniSingleBeam) {
  Ref<Igram> ig(DefaultIgram());
  Ref<MetaVals> m(NewMeta());
  SetLaser(m.get(), 7630.0f, 0);
  Ref<SBeam> s(mini.CreateSBeam(ig.get(), m.get()));
  ASSERT_NE(s.get(), nullptr);
  EXPECT_EQ(s->GetType(), DATATYPE_MINISBEAM);
  EXPECT_NE(dynamic_cast<MiniSBeam*>(s.get()), nullptr);
  // Resolution 16: 1024 points after the centerburst, 2048-point transform.
  EXPECT_EQ(s->GetSize(), 1024u);
  EXPECT_EQ(s->GetResolution(), 16);
  EXPECT_EQ(GetI(m.get(), MKEY_GEN_MINI_RES), 16);
  EXPECT_EQ(GetI(m.get(), MKEY_GEN_MINI_PHASE_PTS), 128);
  double last = 0;
  s->GetXRange(nullptr, &last);
  EXPECT_DOUBLE_EQ(last, 7630.0 * 1023 / 1024);
  EXPECT_FLOAT_EQ(GetF(m.get(), MKEY_SBEAM_MINI_WAVENUM_MAX), static_cast<float>(last));
  EXPECT_EQ(GetF(m.get(), MKEY_SBEAM_MINI_WAVENUM_MIN), 0.0f);
  EXPECT_EQ(GetF(m.get(), MKEY_SBEAM_LASWAVENUM_MAX), -12345.0f) << "full keys untouched";
  // The bins of the 8192-point transform fall at a quarter of it here.
  EXPECT_LE(std::abs(PeakNear(DataObjValues<double>(*s), 2003 / 4.0, 10) - 2003 / 4.0), 1.0);
}

TEST_F(SBeamCreatorTest, WithoutMetaValsDefaultsAndWarns) {
  TraceCapture trace;
  Ref<Igram> ig(DefaultIgram());
  Ref<SBeam> s(sbeam.CreateSBeam(ig.get(), nullptr));
  ASSERT_NE(s.get(), nullptr);
  EXPECT_EQ(s->GetSize(), 4096u);
  double last = 0;
  s->GetXRange(nullptr, &last);
  // With no MetaVals there is neither a wavenumber nor a temperature, so the default 7630 on the
  // measured axis is expected.
  EXPECT_DOUBLE_EQ(last, 7630.0 * 4095 / 4096);
  EXPECT_EQ(trace.Count("Warning: SBeamCreator did not get MetaVals to store in\n"), 1);
}

// Each unusable input must give nullptr and leave the interferogram unlocked.
TEST_F(SBeamCreatorTest, NoSingleBeamCases) {
  TraceCapture trace;
  Ref<Igram> ig(DefaultIgram());
  {
    Ref<MetaVals> m(NewMeta());
    m->SetInt(MKEY_SBEAM_PHASE_TYPE, 0);
    EXPECT_EQ(sbeam.CreateSBeam(ig.get(), m.get()), nullptr) << "phase type 0";
  }
  {
    Ref<MetaVals> m(NewMeta());
    m->SetInt(MKEY_GEN_PHASE_PTS, 4000);
    EXPECT_EQ(sbeam.CreateSBeam(ig.get(), m.get()), nullptr) << "phase points beyond the engine";
  }
  // This is a real object without points, so it tests the missing data separately from the null
  // pointer below.
  Ref<Igram> empty(MakeIgram(0, 0, {}));
  ASSERT_NE(empty.get(), nullptr);
  Ref<MetaVals> m(NewMeta());
  EXPECT_EQ(sbeam.CreateSBeam(empty.get(), m.get()), nullptr);
  // Counted before the null call, so the single warning belongs to the empty interferogram, and
  // the two failures above must not have produced it.
  EXPECT_EQ(trace.Count("Warning: CreateSBeam(): No src ptr\n"), 1);
  EXPECT_EQ(sbeam.CreateSBeam(nullptr, m.get()), nullptr);
  // Nothing stays locked: the interferogram can be written again.
  void* p = nullptr;
  // A read lock left behind by one of the failed calls would make this write lock fail.
  ASSERT_EQ(ig->LockForWrite(&p), 0);
  ig->UnlockAfterWrite(DATASTATE_UNCHANGED);
}

// The filter protocol: a reply for every request, with the result or a
// failure status and the matching trace.
TEST_F(SBeamCreatorTest, FilterReplies) {
  TraceCapture trace;
  DQueue replies;
  Ref<Igram> ig(DefaultIgram());
  Ref<RawHwData> raw(RawHwDataAllocator::Instance().Alloc(16));
  ASSERT_TRUE(ig.get() && raw.get());

  // A resultType of 0 means that the reply must carry no result, and a null traced text that no
  // trace is checked. The mini filter is expected to trace under the SBeamCreator name as well.
  struct Case {
    Filter* filter;
    GenericData* source;
    bool phaseOff;
    std::int32_t status;
    std::uint32_t resultType;
    const char* traced;
  };
  const Case cases[] = {
      {&sbeam, ig.get(), false, FILTER_STATUS_OK, DATATYPE_SBEAM, nullptr},
      {&mini, ig.get(), false, FILTER_STATUS_OK, DATATYPE_MINISBEAM, nullptr},
      {&sbeam, ig.get(), true, FILTER_STATUS_FAILED, 0, "SBeamCreator: Error in conversion\n"},
      {&mini, raw.get(), false, FILTER_STATUS_FAILED, 0, "SBeamCreator: Bad data type (source)\n"},
      {&sbeam, nullptr, false, FILTER_STATUS_FAILED, 0, "SBeamCreator: Bad pointer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traced ? c.traced : "ok");
    // Clearing for each row makes the count of 1 below belong to this request alone.
    trace.Clear();
    Ref<MetaVals> m(NewMeta());
    // Phase type 0 makes CreateSBeam return nullptr, which the filter must turn into a failure
    // reply.
    if (c.phaseOff) m->SetInt(MKEY_SBEAM_PHASE_TYPE, 0);
    DFilterMsg* reply = Convert(*c.filter, replies, c.source, m.get());
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->m_nId, FILTER_MSG_DONE);
    EXPECT_EQ(reply->m_lParam, c.status);
    EXPECT_EQ(reply->m_pFilter, c.filter);
    if (c.resultType) {
      ASSERT_NE(reply->GetResult(), nullptr);
      EXPECT_EQ(reply->GetResult()->GetType(), c.resultType);
    } else {
      EXPECT_EQ(reply->GetResult(), nullptr);
    }
    if (c.traced) {
      EXPECT_EQ(trace.Count(c.traced), 1);
    }
    // Released last, because the result is looked at through the reply.
    reply->Release();
  }
}

// Both filters and a direct caller share the engine and the scratch buffer:
// computed at the same time, every single beam equals the one computed
// alone.
TEST_F(SBeamCreatorTest, ConcurrentSingleBeamsMatchSequentialOnes) {
  Ref<Igram> ig(DefaultIgram());
  ASSERT_NE(ig.get(), nullptr);
  // Every scan needs a MetaVals of its own, since the conversions write into it at the same time.
  // Type 2 takes the runs through the spline as well.
  auto meta = [] {
    MetaVals* m = NewMeta();
    SetLaser(m, 7627.58f, 2);
    return m;
  };
  Ref<MetaVals> ms(meta()), mm(meta());
  Ref<SBeam> refFull(sbeam.CreateSBeam(ig.get(), ms.get()));
  Ref<SBeam> refMini(mini.CreateSBeam(ig.get(), mm.get()));
  ASSERT_TRUE(refFull.get() && refMini.get());
  const std::vector<double> wantFull = DataObjValues<double>(*refFull);
  const std::vector<double> wantMini = DataObjValues<double>(*refMini);

  constexpr int kScans = 6;
  DQueue replies;
  std::vector<MetaVals*> metas;
  // Even numbers go to the full filter and odd ones to the mini filter, six each. All are posted
  // before the first reply is taken, so that the work can overlap.
  for (int i = 0; i < 2 * kScans; ++i) {
    MetaVals* m = meta();
    // The messages do not take over these references, so they are kept here and released once all
    // the work is done.
    metas.push_back(m);
    ig->AddRef();
    Filter& f = (i % 2) ? static_cast<Filter&>(mini) : static_cast<Filter&>(sbeam);
    ASSERT_EQ(f.PostMsg(new DFilterMsg(&replies, ig.get(), nullptr, nullptr, m, nullptr)), 0);
  }
  std::atomic<int> directOk{0};
  // A jthread: a failed assertion below returns with the thread joined
  // rather than ending the process.
  std::jthread direct([&] {
    for (int i = 0; i < kScans; ++i) {
      Ref<MetaVals> m(meta());
      Ref<SBeam> s(mini.CreateSBeam(ig.get(), m.get()));
      // Matches are only counted here and checked after the join, which keeps the assertions on
      // the test's own thread.
      if (s.get() && DataObjValues<double>(*s) == wantMini) ++directOk;
    }
  });
  for (int i = 0; i < 2 * kScans; ++i) {
    auto* reply = dynamic_cast<DFilterMsg*>(ProcTakeMsg(replies, 30000));
    ASSERT_NE(reply, nullptr);
    ASSERT_EQ(reply->m_lParam, FILTER_STATUS_OK);
    GenericData* r = reply->GetResult();
    ASSERT_NE(r, nullptr);
    // Replies of the two filters may arrive in either order, so the type of the result selects the
    // reference. The comparison is exact, so even a slight disturbance of a shared buffer would
    // show.
    EXPECT_EQ(DataObjValues<double>(*r), r->GetType() == DATATYPE_MINISBEAM ? wantMini : wantFull);
    reply->Release();
  }
  // The count is final only after the join, and the thread must be done before the test goes on to
  // release its objects.
  direct.join();
  EXPECT_EQ(directOk.load(), kScans);
  for (MetaVals* m : metas) m->Release();
}

// The engine lives while a single-beam filter exists.
TEST(SBeamEngineLifetimeTest, FollowsTheSingleBeamFilters) {
  // No fixture is used, as its two filters would be counted too. The tests below compare with this
  // start value because other filters may exist in the process.
  const std::int32_t before = SBeamCreator::GetFilterCount();
  {
    auto a = std::make_unique<SBeamCreator>();
    EXPECT_EQ(SBeamCreator::GetFilterCount(), before + 1);
    EXPECT_TRUE(SBeamEngine::Process().IsInitialised());
    {
      MiniSBeamCreator b;
      EXPECT_EQ(SBeamCreator::GetFilterCount(), before + 2);
    }
    EXPECT_EQ(SBeamCreator::GetFilterCount(), before + 1);
    EXPECT_TRUE(SBeamEngine::Process().IsInitialised()) << "one filter is left";
    Ref<Igram> ig(DefaultIgram());
    Ref<MetaVals> m(NewMeta());
    // The remaining filter must still be able to convert after the other one is gone, not just
    // find the engine marked as initialised.
    Ref<SBeam> s(a->CreateSBeam(ig.get(), m.get()));
    EXPECT_NE(s.get(), nullptr);
  }
  EXPECT_EQ(SBeamCreator::GetFilterCount(), before);
  // With other filters alive the engine rightly stays, so the last check would fail without
  // anything being wrong.
  if (before != 0)
    GTEST_SKIP() << before
                 << " other single-beam filters exist: the last one's release of the engine is not seen";
  EXPECT_FALSE(SBeamEngine::Process().IsInitialised()) << "the last filter frees the engine";
}

}  // namespace
