/*
 * Checks how a background and a sample single beam become a spectrum, from the rule for one point
 * up to the filter's message interface. A hand-written table fixes the point rule, and the fill
 * test then takes that rule as its reference for each vector path and length. Further tests look
 * at the spectrum's axis and resolution, at inputs that must be refused without a leak or a held
 * lock, and at two threads sharing the same beams. The last test posts messages to the creator and
 * the rejector and reads their replies from a queue. Beams come from one helper, and the test that
 * made them releases them at its end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DFilterMsg.h"
#include <nalto/DQueue.h>
#include "DataObjTestSupport.h"
#include <nalto/DataTypes.h>
#include <nalto/MiniSBeam.h>
#include "DataAllocators.h"
#include "ProcTestSupport.h"
#include <nalto/SBeam.h>
#include "SpectralRejector.h"
#include <nalto/Spectrum.h>
#include "SpectrumCreator.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

// Returns a beam with one reference, which the caller must release, or nullptr when the allocation
// or the write lock fails. The tests assert the pointers before they use them.
SBeam* MakeSBeam(const std::vector<double>& v, double first, double last, std::int32_t res) {
  SBeam* s = SBeamAllocator::Instance().Alloc(static_cast<std::int32_t>(v.size()));
  if (!s) return nullptr;
  void* p = nullptr;
  if (s->LockForWrite(&p) != 0) {
    s->Release();
    return nullptr;
  }
  std::copy(v.begin(), v.end(), static_cast<double*>(p));
  // Range and resolution are set while the write lock is still held, so the unlock hands over
  // points and axis together.
  s->SetXRange(first, last);
  s->SetResolution(res);
  s->UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(v.size()));
  return s;
}

// gtest builds a new fixture for each test, so a message expected exactly once is not counted
// together with those of another test.
class SpectrumCreatorTest : public ::testing::Test {
 protected:
  SpectrumCreator creator;
  TraceCapture trace;
};

// The point rules of the three spectrum types, through whole spectra: each
// row is one point of a background and a sample single beam.
TEST_F(SpectrumCreatorTest, PointRulesOfEachType) {
  // One point: s is the sample, b the background. Absorbance is -log10(s/b) with the ratio held
  // within 1e-5 to 1e5, hence the limits 5 and -5. Transmittance is 100*s/b with a floor of 1e-5
  // and no upper clamp, so 1e7 over 1 gives 1e9. A background of 0.000001 separates the two rules:
  // absorbance clamps the ratio 1e6 and gives -5, while transmittance falls to its floor.
  struct Row {
    double s, b;
    double absorbance, transmittance;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {2.5, 2.5, 0.0, 100.0},  // S = B
      {1e-7, 1.0, 5.0, 1e-5},  // S/B clamped at 1e-5; S below the floor
      {1e7, 1.0, -5.0, 1e9},   // clamped at 1e5
      {0.1, 1.0, 1.0, 10.0},       {100.0, 1.0, -2.0, 10000.0}, {3.0, 0.0, 5.0, 1e-5},  // B exactly 0
      {-1.0, 2.0, 5.0, 1e-5},                                                           // negative ratio
      {2.0, -1.0, 5.0, 1e-5},                                                           // negative background
      {1.0, 0.000001, -5.0, 1e-5},                                                      // B below 1e-5
      {2e-5, 1e5, 5.0, 1e-5},                             // quotient 2e-8 % below the floor
      {1e-4, 1.0, 4.0, 0.01},      {nan, 1.0, nan, nan},  // not a number stays one
      {1e-5, 1.0, 5.0, 1e-3},                             // ratio exactly at the lower limit
      {1e5, 1.0, -5.0, 1e7},                              // and at the upper one
  };
  std::vector<double> s, b;
  for (const Row& r : rows) {
    s.push_back(r.s);
    b.push_back(r.b);
  }
  // Both beams have the same range, length and resolution, so CreateSpectrum has no reason to
  // refuse or report them and only the point values matter.
  SBeam* bk = MakeSBeam(b, 0.0, 3000.0, 4);
  SBeam* sa = MakeSBeam(s, 0.0, 3000.0, 4);
  ASSERT_TRUE(bk && sa);
  struct TypeCase {
    std::int32_t type;
    int column;  // 0 absorbance, 1 transmittance, 2 zero
  };
  // Types 2 and 3 share the transmittance column. The types 0, 4 and -1 must give 0.0 at each
  // point, even in the row whose sample is not a number.
  for (TypeCase tc :
       {TypeCase{1, 0}, TypeCase{2, 1}, TypeCase{3, 1}, TypeCase{0, 2}, TypeCase{4, 2}, TypeCase{-1, 2}}) {
    SCOPED_TRACE(tc.type);
    Spectrum* sp = creator.CreateSpectrum(bk, sa, tc.type);
    ASSERT_NE(sp, nullptr);
    EXPECT_EQ(sp->GetSpectrumKind(), tc.type);
    EXPECT_EQ(sp->GetDataState(), DATASTATE_VALID);
    const std::vector<double> y = DataObjValues<double>(*sp);
    ASSERT_EQ(y.size(), std::size(rows));
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double want = tc.column == 0 ? rows[i].absorbance : tc.column == 1 ? rows[i].transmittance : 0.0;
      // Whole spectra give the per-point rule's bits.
      const double one = SpectrumCreator::SpectrumValue(rows[i].s, rows[i].b, tc.type);
      // Comparing bytes is stricter than ==, which would call +0 and -0 equal and would fail for
      // two identical values that are not numbers.
      EXPECT_EQ(std::memcmp(&y[i], &one, sizeof one), 0) << i;
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(y[i])) << i;
      } else {
        // The tolerance is relative above 1 and absolute below it: 1e-3 for the expected 1e9, but
        // 1e-12 for 1e-5.
        EXPECT_NEAR(y[i], want, 1e-12 * std::max(1.0, std::fabs(want))) << i;
      }
    }
    // Row 0 has s = b = 2.5, where a plain -log10(1) would be -0. EXPECT_NEAR cannot see that
    // sign, so it is checked separately.
    if (tc.type == 1) {
      EXPECT_FALSE(std::signbit(y[0])) << "a ratio of 1 gives +0";
    }
    sp->Release();
  }
  bk->Release();
  sa->Release();
}

// Every path of the whole-spectrum loops gives the per-point rule's bits,
// for lengths around the rounds of four and the blocks of 256, and points
// of every rule: zero, negative and tiny backgrounds, clamped ratios,
// ratios of 1 and values that are not numbers.
TEST(SpectrumFillTest, EveryPathGivesThePointRulesBits) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(5);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double picks[] = {0.0, -0.0, 1.0, -2.0, 1e-7, 1e7, 1e-5, 1e5, nan, 2.5};
  std::vector<std::uint32_t> lengths;
  // Lengths 0 to 20 cover the empty spectrum and each remainder of a division by four. Below, 255
  // to 257 straddle one block, and 515 is two blocks of 256 plus a tail of three.
  for (std::uint32_t n = 0; n <= 20; ++n) lengths.push_back(n);
  for (const std::uint32_t n : {27u, 255u, 256u, 257u, 515u, 4096u}) lengths.push_back(n);
  for (const std::uint32_t n : lengths) {
    std::vector<double> s(n), b(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // About a third of the backgrounds are special values. A quarter of the samples copy their
      // background, which gives exact ratios of 1 and also pairs such as zero over zero.
      const bool pick = rng() % 3 == 0;
      b[i] = pick ? picks[rng() % std::size(picks)] : std::uniform_real_distribution<double>(0.5, 2.0)(rng);
      s[i] = rng() % 4 == 0 ? b[i] : std::uniform_real_distribution<double>(-0.1, 3.0)(rng);
    }
    for (const std::int32_t type : {1, 2, 0}) {
      for (const VectorPath path : {VectorPath::kPlain, VectorPath::kSse2, VectorPath::kAvx2}) {
        // The spare element keeps the array non-empty for n = 0; its content is not checked.
        std::unique_ptr<double[]> y(new double[n + 1]);
        SpectrumCreator::FillSpectrum(s.data(), b.data(), n, type, y.get(), path);
        for (std::uint32_t i = 0; i < n; ++i) {
          const double one = SpectrumCreator::SpectrumValue(s[i], b[i], type);
          ASSERT_EQ(std::memcmp(&y[i], &one, sizeof one), 0) << n << " " << i << " " << type;
        }
      }
    }
  }
}

// The spectrum takes the background's range and the sample's resolution;
// different resolutions are reported and accepted.
TEST_F(SpectrumCreatorTest, AxisAndResolution) {
  const std::vector<double> v(4096, 1.0);
  SBeam* bk = MakeSBeam(v, 0.0, 7631.7, 4);
  SBeam* sa = MakeSBeam(v, 0.0, 7631.7, 8);
  ASSERT_TRUE(bk && sa);
  // Only this call is captured and the output is compared whole, so one extra printed line would
  // also fail the test.
  testing::internal::CaptureStdout();
  Spectrum* sp = creator.CreateSpectrum(bk, sa, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(sp, nullptr);
  const char* text = "Error: SpectrumCreator: Background and Sample have different resolutions (4 != 8)\n";
  EXPECT_EQ(out, text) << "printed";
  EXPECT_EQ(trace.Count(text), 1) << "and traced";
  // The start values differ from both expected limits, so a GetXRange that writes nothing cannot
  // pass.
  double first = -1, last = -1;
  sp->GetXRange(&first, &last);
  EXPECT_EQ(first, 0.0);
  EXPECT_EQ(last, 7631.7);
  EXPECT_EQ(sp->GetResolution(), 8);
  EXPECT_EQ(sp->GetSize(), 4096u);
  sp->Release();
  bk->Release();
  sa->Release();
}

TEST_F(SpectrumCreatorTest, RefusedInputs) {
  const std::vector<double> v(4096, 1.0);
  SBeam* a = MakeSBeam(v, 0.0, 7631.7, 4);
  SBeam* b = MakeSBeam(v, 0.0, 7631.8, 4);
  SBeam* c = MakeSBeam(std::vector<double>(4095, 1.0), 0.0, 7631.7, 4);
  ASSERT_TRUE(a && b && c);
  // Taken before the first refusal and compared after the last one: a spectrum allocated and then
  // forgotten on a refusing path would raise the count.
  const std::int32_t before = ProcObjectsInUse(SpectrumAllocator::Instance());

  EXPECT_EQ(creator.CreateSpectrum(nullptr, a, 1), nullptr);
  EXPECT_EQ(trace.Count("Error: CreateSpectrum(): pSBeamBk == 0\n"), 1);
  EXPECT_EQ(creator.CreateSpectrum(a, nullptr, 1), nullptr);
  EXPECT_EQ(trace.Count("Error: CreateSpectrum(): pSBeamSample == 0\n"), 1);

  testing::internal::CaptureStdout();
  EXPECT_EQ(creator.CreateSpectrum(a, b, 1), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const char* range = "Error: SpectrumCreator: Background and Sample have a different ranges\n";
  EXPECT_EQ(out, range);
  EXPECT_EQ(trace.Count(range), 1);

  // c has the range and resolution of a, so only its 4095 points against 4096 can cause the
  // refusal.
  EXPECT_EQ(creator.CreateSpectrum(a, c, 1), nullptr) << "different lengths";
  EXPECT_EQ(ProcObjectsInUse(SpectrumAllocator::Instance()), before) << "no spectrum taken";

  // Nothing stays locked.
  for (SBeam* s : {a, b, c}) {
    void* p = nullptr;
    // The write lock is tried from another thread, because a lock that CreateSpectrum left held by
    // this thread might simply be re-entered here. The join ends the thread before p goes out of
    // scope.
    std::thread([&] {
      ASSERT_EQ(s->LockForWrite(&p), 0);
      s->UnlockAfterWrite(DATASTATE_UNCHANGED);
    }).join();
  }
  a->Release();
  b->Release();
  c->Release();
}

// Two threads ratioing the same pair the other way round both finish.
TEST_F(SpectrumCreatorTest, OppositeOrdersDoNotDeadlock) {
  const std::vector<double> v(2048, 2.0);
  SBeam* x = MakeSBeam(v, 0.0, 4000.0, 4);
  SBeam* y = MakeSBeam(v, 0.0, 4000.0, 4);
  ASSERT_TRUE(x && y);
  // Each thread counts into its own int, read only after the join, so the counters need no lock.
  // The creator and both beams are shared. If the beams were locked in argument order, one thread
  // could hold x and wait for y while the other did the reverse, and the joins would never return.
  auto run = [&](SBeam* bk, SBeam* s, int* made) {
    for (int i = 0; i < 300; ++i) {
      if (Spectrum* sp = creator.CreateSpectrum(bk, s, 1)) {
        ++*made;
        sp->Release();
      }
    }
  };
  int m1 = 0, m2 = 0;
  std::thread t1(run, x, y, &m1);
  std::thread t2(run, y, x, &m2);
  t1.join();
  t2.join();
  // The full count shows that contention made no call return nullptr, beyond both threads having
  // finished.
  EXPECT_EQ(m1, 300);
  EXPECT_EQ(m2, 300);
  x->Release();
  y->Release();
}

// The chain nodes: the spectrum creator needs an SBeam source and the
// background reference; the rejector accepts every spectrum.
TEST_F(SpectrumCreatorTest, FilterReplies) {
  SpectralRejector rejector;
  EXPECT_EQ(creator.GetFilterKind(), FILTER_KIND_CREATOR);
  EXPECT_EQ(rejector.GetFilterKind(), FILTER_KIND_REJECTOR);
  EXPECT_EQ(creator.GetProducedType(), DATATYPE_SPECTRUM);
  EXPECT_EQ(rejector.GetProducedType(), DATATYPE_SPECTRUM);

  const std::vector<double> bkv(1024, 10.0), sv(1024, 1.0);
  SBeam* bk = MakeSBeam(bkv, 0.0, 4000.0, 4);
  SBeam* sa = MakeSBeam(sv, 0.0, 4000.0, 4);
  MiniSBeam* mini = MiniSBeamAllocator::Instance().Alloc(4);
  Spectrum* spectrumIn = SpectrumAllocator::Instance().Alloc(4);
  ASSERT_TRUE(bk && sa && mini && spectrumIn);
  DQueue replies;
  // result tells whether the reply must carry a spectrum. It is separate from status because the
  // rejector answers OK to a spectrum without a result.
  struct Case {
    Filter* filter;
    GenericData* source;
    GenericData* reference;
    std::int32_t status;
    bool result;
  };
  const Case cases[] = {
      {&creator, sa, bk, FILTER_STATUS_OK, true},
      {&creator, sa, nullptr, FILTER_STATUS_FAILED, false},
      {&creator, mini, bk, FILTER_STATUS_FAILED, false},
      {&creator, nullptr, bk, FILTER_STATUS_FAILED, false},
      {&rejector, spectrumIn, nullptr, FILTER_STATUS_OK, false},
      {&rejector, sa, nullptr, FILTER_STATUS_FAILED, false},
      {&rejector, nullptr, nullptr, FILTER_STATUS_FAILED, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    // Posting gives away one reference to the source, so one is added per case and the test's own
    // lasts until the releases at the end. The background gets no extra reference; the test keeps
    // it alive throughout.
    if (c.source) c.source->AddRef();
    ASSERT_EQ(c.filter->PostMsg(new DFilterMsg(&replies, c.source, c.reference, nullptr, nullptr, nullptr)),
              0);
    // The reply arrives through the queue, so the test waits up to 20 seconds. A null message or
    // one of another class both end as nullptr here.
    auto* reply = dynamic_cast<DFilterMsg*>(ProcTakeMsg(replies, 20000));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->m_nId, FILTER_MSG_DONE);
    EXPECT_EQ(reply->m_lParam, c.status);
    EXPECT_EQ(reply->m_pFilter, c.filter);
    if (c.result) {
      auto* sp = dynamic_cast<Spectrum*>(reply->GetResult());
      ASSERT_NE(sp, nullptr);
      EXPECT_EQ(sp->GetSpectrumKind(), 1) << "the chain makes absorbance";
      const std::vector<double> y = DataObjValues<double>(*sp);
      ASSERT_EQ(y.size(), 1024u);
      // Sample 1 over background 10 is a ratio of 0.1, so the absorbance is 1.
      EXPECT_NEAR(y[100], 1.0, 1e-12);
    } else {
      EXPECT_EQ(reply->GetResult(), nullptr);
    }
    // The result is not released separately and must not be used after this; its values were
    // copied into y before.
    reply->Release();
  }
  bk->Release();
  sa->Release();
  mini->Release();
  spectrumIn->Release();
}

}  // namespace
