#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "KaiserDesign.h"
#include "PolyphaseKaiserFilter.h"
#include "ResamplingFilterIf.h"
#include "ResamplingFilter_Classic64.h"
#include "ResamplingFilter_DTGS86.h"
#include "ResamplingFilter_MCT44.h"
#include "ResamplingKernels.h"

using namespace nalto;

namespace {

const ResamplingFilterIf* Classic() { return GetResamplingFilter(512, 0); }
const ResamplingFilterIf* Dtgs() { return GetResamplingFilter(480, 1); }
const ResamplingFilterIf* Mct() { return GetResamplingFilter(480, 2); }

double Coeff(const ResamplingFilterIf* f, int phase, int tap) { return f->PhaseCoefficients(phase)[tap]; }

// Coefficient at tau = 0, -1, ... of phase 0.
double AtTau(const ResamplingFilterIf* f, int tau) { return Coeff(f, 0, f->Centre() + tau); }

bool Bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Design of each filter as a rule of its own, for the checks below.
struct Rule {
  const ResamplingFilterIf* (*get)();
  int phases, taps, centre;
  long double cutoff2, radius;  // 2fc per IR sample, Kaiser radius in samples
};
const Rule kRules[] = {
    {Classic, 512, 64, 31, 1.0L / 8, 32.0L},
    {Dtgs, 480, 86, 42, 15.0L / 128, 128.0L / 3},
    {Mct, 480, 44, 21, 15.0L / 64, 64.0L / 3},
};

long double RefI0(long double x) {
  long double sum = 1, term = 1;
  for (int k = 1; k < 60; ++k) {
    term *= (x / 2) * (x / 2) / (static_cast<long double>(k) * k);
    sum += term;
  }
  return sum;
}

// The design rule written out directly in long double.
long double RefCoefficient(const Rule& r, int phase, int tap) {
  const long double tau =
      static_cast<long double>(tap - r.centre) - static_cast<long double>(phase) / r.phases;
  if (std::fabs(tau) > r.radius) return 0;
  const long double pi = std::numbers::pi_v<long double>;
  const long double arg = r.cutoff2 * tau;
  const long double sinc = arg == 0 ? 1 : std::sin(pi * arg) / (pi * arg);
  const long double q = tau / r.radius;
  return r.cutoff2 * sinc * RefI0(5 * std::sqrt(1 - q * q)) / RefI0(5);
}

TEST(ResamplingFilterTest, SelectsFilterByPhasesAndKindOncePerProcess) {
  struct Case {
    std::int32_t phases, kind;
    std::int32_t taps, centre, wantPhases;
  } cases[] = {{512, 0, 64, 31, 512}, {512, 1, 64, 31, 512}, {512, 2, 64, 31, 512},
               {480, 1, 86, 42, 480}, {480, 2, 44, 21, 480}, {480, 0, 44, 21, 480}};
  for (const Case& c : cases) {
    const ResamplingFilterIf* f = GetResamplingFilter(c.phases, c.kind);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Taps(), c.taps) << c.phases << "/" << c.kind;
    EXPECT_EQ(f->Centre(), c.centre);
    EXPECT_EQ(f->Phases(), c.wantPhases);
    EXPECT_EQ(f, GetResamplingFilter(c.phases, c.kind)) << "one instance per process";
  }
  EXPECT_NE(Classic(), Dtgs());
  EXPECT_NE(Dtgs(), Mct());
  EXPECT_EQ(Classic()->PhaseCoefficients(-1), nullptr);
  EXPECT_EQ(Classic()->PhaseCoefficients(512), nullptr);
  EXPECT_NE(Mct()->PhaseCoefficients(479), nullptr);
}

TEST(ResamplingFilterTest, CoefficientChecksAndRowSums) {
  EXPECT_EQ(AtTau(Classic(), 0), 0.125);
  EXPECT_NEAR(AtTau(Classic(), -1), 0.1215464676477261, 1e-16);
  EXPECT_EQ(AtTau(Dtgs(), 0), 0.1171875);
  EXPECT_EQ(AtTau(Mct(), 0), 0.234375);
  // The window's edge meets a zero of the sinc: the last tap of phase 0 is 0.
  EXPECT_EQ(Coeff(Dtgs(), 0, 85), 0.0);
  EXPECT_EQ(Coeff(Mct(), 0, 43), 0.0);
  EXPECT_EQ(Coeff(Classic(), 0, 63), 0.0);
  // Past the window's radius every tap is 0 (DTGS86 tap 85 leaves it below
  // phase 160, MCT44 tap 43 below phase 320), and just inside it is not.
  EXPECT_EQ(Coeff(Dtgs(), 159, 85), 0.0);
  EXPECT_NE(Coeff(Dtgs(), 161, 85), 0.0);
  EXPECT_EQ(Coeff(Mct(), 319, 43), 0.0);
  EXPECT_NE(Coeff(Mct(), 321, 43), 0.0);

  const struct {
    const ResamplingFilterIf* f;
    double sum;
  } sums[] = {{Classic(), 0.99920}, {Dtgs(), 1.00095}, {Mct(), 1.00096}};
  for (const auto& s : sums) {
    double sum = 0;
    for (int k = 0; k < s.f->Taps(); ++k) sum += Coeff(s.f, 0, k);
    EXPECT_NEAR(sum, s.sum, 5e-6) << s.f->Taps() << " taps";
  }
}

// Coefficients evaluated at 40 digits (arbitrary-precision arithmetic) from
// the design rule.
TEST(ResamplingFilterTest, CoefficientsMatchHighPrecisionValues) {
  const struct {
    const ResamplingFilterIf* (*get)();
    int phase, tap;
    double value;
  } refs[] = {
      {Classic, 0, 0, -0.0002052860894694186193476},    {Classic, 1, 0, -0.0002047647890848300374255},
      {Classic, 96, 35, 0.08065862286319722824095},     {Classic, 256, 31, 0.124130648652324293177},
      {Classic, 300, 10, 0.003813448565152240966383},   {Classic, 511, 63, -0.0002047647890848300374255},
      {Classic, 255, 62, -0.0003525919219761571730542}, {Dtgs, 0, 0, 0.00008135219088528749492247},
      {Dtgs, 33, 40, 0.105625799149156422717},          {Dtgs, 161, 85, 2.101998813506418645386e-7},
      {Dtgs, 240, 42, 0.1164910752581964821145},        {Dtgs, 400, 70, -0.002340979715028504748564},
      {Mct, 0, 0, 0.0001627043817705749898449},         {Mct, 107, 21, 0.2332671557040026238479},
      {Mct, 240, 10, 0.01127830879004431269182},        {Mct, 321, 43, 8.413534291105835499126e-7},
      {Mct, 479, 43, 0.0001615141778344400335229},      {Mct, 13, 5, -0.003153548343410669035396},
  };
  const bool extended = std::numeric_limits<long double>::digits >= 64;
  for (const auto& r : refs) {
    const double got = Coeff(r.get(), r.phase, r.tap);
    EXPECT_NEAR(got, r.value, 2e-16) << r.phase << "/" << r.tap;
    // With an extended-precision design every coefficient is the value
    // correctly rounded (or within a hair of it).
    if (extended) {
      const double ulp = std::nextafter(std::fabs(r.value), 1.0) - std::fabs(r.value);
      EXPECT_LE(std::fabs(got - r.value), ulp) << r.phase << "/" << r.tap;
    }
  }
}

TEST(ResamplingFilterTest, WholeTablesWithin2e16OfTheRule) {
  for (const Rule& r : kRules) {
    const ResamplingFilterIf* f = r.get();
    double worst = 0;
    for (int p = 0; p < r.phases; ++p) {
      for (int k = 0; k < r.taps; ++k) {
        const double diff = std::fabs(
            static_cast<double>(static_cast<long double>(Coeff(f, p, k)) - RefCoefficient(r, p, k)));
        if (diff > worst) worst = diff;
      }
    }
    EXPECT_LE(worst, 2e-16) << r.taps << " taps";
  }
}

TEST(ResamplingFilterTest, BesselAndSincHelpers) {
  const struct {
    double x, i0;
  } bessel[] = {{0.0, 1.0},
                {0.5, 1.063483370741323519263184},
                {1.0, 1.266065877752008335598245},
                {3.0, 4.880792585865024085611236},
                {5.0, 27.23987182360444689454423}};
  for (const auto& b : bessel) EXPECT_NEAR(BesselI0(b.x), b.i0, 1.5 * b.i0 * 0x1p-53) << b.x;
  EXPECT_TRUE(std::isnan(BesselI0FromQuarterSquare(-1.0)));

  const struct {
    double x, sinc;
  } sinc[] = {{0.0, 1.0},
              {0.125, 0.9744953584044326451152785},
              {-0.3, 0.8583936913341397750121085},
              {2.5, 0.127323954473516268615107},
              {4.75, 0.04738506927142663523974733}};
  for (const auto& s : sinc) EXPECT_NEAR(NormalisedSinc(s.x), s.sinc, 1.5 * s.sinc * 0x1p-53) << s.x;
  for (double n : {1.0, -2.0, 4.0, 5.0, 43.0}) EXPECT_EQ(NormalisedSinc(n), 0.0) << n;
}

TEST(ResamplingFilterTest, EvaluateOnConstantInputGivesRowSum) {
  // Room on both sides of the evaluated point for every tap of any path.
  const std::vector<double> ones(4096, 1.0);
  EXPECT_NEAR(Classic()->Evaluate(ones.data(), 512 * 100), 0.99920, 5e-6);
  double rowSum = 0;
  for (int k = 0; k < 64; ++k) rowSum += Coeff(Classic(), 0, k);
  EXPECT_TRUE(Bits(Classic()->Evaluate(ones.data(), 512 * 100), rowSum));
}

// Every phase, as a filter of its own, passes low frequencies with the
// output at exactly n + p/P and stops high ones. For the response
// G(f) = sum_k h[k] exp(i 2 pi f tau_k) the ideal is 1 in the pass band.
// Figures (all phases; fc = half the cut-off 2fc):
//   pass band f <= fc/2:  |G - 1| <= 1.13e-3 (mostly the rows' DC gain)
//   stop band f >= 1.4fc: |G| <= 2.25e-3 (-53 dB; DTGS86 and MCT44 -55 dB)
TEST(ResamplingFilterTest, PassBandFlatAndStopBandDown) {
  for (const Rule& r : kRules) {
    const ResamplingFilterIf* f = r.get();
    const double fc = static_cast<double>(r.cutoff2) / 2;
    double pass = 0, stop = 0;
    std::vector<int> phases;
    for (int p = 0; p < r.phases; p += 7) phases.push_back(p);
    phases.push_back(r.phases - 1);
    for (int p : phases) {
      for (int i = 0; i <= 250; ++i) {
        const double freq = 0.5 * i / 250;
        const bool inPass = freq <= fc / 2;
        const bool inStop = freq >= 1.4 * fc;
        if (!inPass && !inStop) continue;
        std::complex<double> g = 0;
        for (int k = 0; k < r.taps; ++k) {
          const double tau = (k - r.centre) - static_cast<double>(p) / r.phases;
          g += Coeff(f, p, k) * std::polar(1.0, 2 * std::numbers::pi * freq * tau);
        }
        if (inPass) pass = std::max(pass, std::abs(g - 1.0));
        if (inStop) stop = std::max(stop, std::abs(g));
      }
    }
    EXPECT_LE(pass, 1.2e-3) << r.taps << " taps";
    EXPECT_LE(stop, 2.5e-3) << r.taps << " taps";
  }
}

// Evaluate takes its samples and its phase the right way round: a slow sine
// comes back at the fine position asked for. A tap or phase taken from the
// wrong side shifts the result by up to a sample (an error of 0.12 here).
TEST(ResamplingFilterTest, InterpolatesSlowSineAtFinePosition) {
  const double f0 = 0.02, phi = 0.3;
  std::vector<double> x(600);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = std::cos(2 * std::numbers::pi * f0 * static_cast<double>(i) + phi);
  std::mt19937 rng(7);
  for (const Rule& r : kRules) {
    const ResamplingFilterIf* f = r.get();
    std::uniform_int_distribution<std::int32_t> pos(100 * r.phases, 400 * r.phases);
    double worst = 0;
    for (int i = 0; i < 400; ++i) {
      const std::int32_t t = pos(rng);
      const double want = std::cos(2 * std::numbers::pi * f0 * t / r.phases + phi);
      worst = std::max(worst, std::fabs(f->Evaluate(x.data(), t) - want));
    }
    EXPECT_LE(worst, 1.5e-3) << r.taps << " taps";
  }
}

// Evaluate is the tap-order dot product, and the batch gives the same bits
// for every point whatever the batch length and grouping.
TEST(ResamplingFilterTest, BatchIsBitIdenticalToSingleInTapOrder) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> val(-8388608.0, 8388607.0);
  std::vector<double> x(5000);
  for (double& v : x) v = val(rng);
  std::vector<std::int32_t> t;
  std::vector<double> out;
  for (const Rule& r : kRules) {
    const ResamplingFilterIf* f = r.get();
    std::uniform_int_distribution<std::int32_t> pos(
        r.centre * r.phases,
        static_cast<std::int32_t>(x.size() - r.taps + r.centre) * r.phases + r.phases - 1);
    for (std::size_t count : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 1000u}) {
      t.resize(count);
      for (auto& ti : t) ti = pos(rng);
      out.assign(count, -1.0);
      ASSERT_EQ(f->EvaluateBatch(x.data(), x.size(), t.data(), count, out.data()), 0);
      for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t n = t[i] / r.phases;
        const double* h = f->PhaseCoefficients(t[i] - n * r.phases);
        double s = 0;
        for (int k = 0; k < r.taps; ++k) s += h[k] * x[static_cast<std::size_t>(n - r.centre + k)];
        const double single = f->Evaluate(x.data(), t[i]);
        ASSERT_TRUE(Bits(single, s)) << "t=" << t[i];
        ASSERT_TRUE(Bits(out[i], single)) << "point " << i << " of " << count << ", t=" << t[i];
      }
    }
  }
}

TEST(ResamplingFilterTest, BatchRejectsPositionsOutsideTheSamples) {
  const ResamplingFilterIf* f = Classic();
  std::vector<double> x(64, 1.0);
  // Taps of t reach x[t/512 - 31] ... x[t/512 + 32].
  const struct {
    std::int32_t t;
    bool fits;
  } cases[] = {{31 * 512, true},
               {31 * 512 + 511, true},
               {31 * 512 - 1, false},
               {32 * 512, false},
               {-1, false},
               {std::numeric_limits<std::int32_t>::min(), false},
               {std::numeric_limits<std::int32_t>::max(), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(f->Covers(c.t, x.size()), c.fits) << c.t;
    const std::int32_t t[3] = {31 * 512, c.t, 31 * 512};
    double out[3] = {-7.0, -7.0, -7.0};
    EXPECT_EQ(f->EvaluateBatch(x.data(), x.size(), t, 3, out), c.fits ? 0 : -2) << c.t;
    if (!c.fits) {
      for (double o : out) EXPECT_EQ(o, -7.0) << "nothing is written on failure";
    } else {
      EXPECT_TRUE(Bits(out[1], f->Evaluate(x.data(), c.t)));
    }
  }
  const std::int32_t t0 = 31 * 512;
  double out = 0;
  EXPECT_EQ(f->EvaluateBatch(nullptr, x.size(), &t0, 1, &out), -1);
  EXPECT_EQ(f->EvaluateBatch(x.data(), x.size(), nullptr, 1, &out), -1);
  EXPECT_EQ(f->EvaluateBatch(x.data(), x.size(), &t0, 1, nullptr), -1);
  EXPECT_EQ(f->EvaluateBatch(nullptr, 0, nullptr, 0, nullptr), 0);
  EXPECT_FALSE(Dtgs()->Covers(42 * 480, 85)) << "86 taps need 86 samples";
  EXPECT_TRUE(Dtgs()->Covers(42 * 480, 86));
}

// Samples for checking the kernels against the plain tap-order loop:
// ordinary values of both signs, a stretch of subnormals (sums stay
// subnormal), a stretch of huge values (sums overflow to infinity) with
// signed zeros, and a few infinities (0 * inf and inf - inf give NaN).
std::vector<double> KernelCheckSamples() {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> x(1500);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double u = unit(rng);
    if (i < 600) {
      x[i] = u * 8388608.0;
    } else if (i < 1000) {
      x[i] = u * 0x1p-1030;  // below the smallest normal 2^-1022
    } else {
      switch (i % 5) {
        case 0:
          x[i] = u * std::numeric_limits<double>::max();
          break;
        case 1:
          x[i] = (i % 2 ? -0.0 : 0.0);
          break;
        case 2:
          x[i] = u * 0x1p-1070;
          break;
        default:
          x[i] = u * 1e300;
          break;
      }
    }
  }
  x[1200] = std::numeric_limits<double>::infinity();
  x[1350] = -std::numeric_limits<double>::infinity();
  return x;
}

// The kernel's batch against the tap-order loop over a table of batch
// lengths (whole groups, remainders, fewer points than a group), and nothing
// written past the last point.
template <class Filter>
void ExpectKernelMatchesTapOrderLoop(const ResamplingFilterIf* base, VectorPath kernel) {
  const auto* f = dynamic_cast<const Filter*>(base);
  ASSERT_NE(f, nullptr);
  const std::vector<double> x = KernelCheckSamples();
  const std::int32_t P = f->Phases(), K = f->Taps(), c = f->Centre();
  std::mt19937 rng(99 + K);
  std::uniform_int_distribution<std::int32_t> pos(c * P,
                                                  static_cast<std::int32_t>(x.size() - K + c) * P + P - 1);
  std::vector<std::int32_t> t;
  std::vector<double> out;
  constexpr double kSentinel = -12345.0;
  for (std::size_t count : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 31u, 33u, 250u}) {
    t.resize(count);
    for (auto& ti : t) ti = pos(rng);
    out.assign(count + 8, kSentinel);
    ASSERT_EQ(f->EvaluateBatchWith(kernel, x.data(), x.size(), t.data(), count, out.data()), 0);
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t n = t[i] / P;
      const double* h = f->PhaseCoefficients(t[i] - n * P);
      double s = 0;
      for (int k = 0; k < K; ++k) {
        const double prod = h[k] * x[static_cast<std::size_t>(n - c + k)];
        s += prod;
      }
      ASSERT_TRUE(Bits(out[i], s)) << K << " taps, kernel " << static_cast<int>(kernel) << ", point " << i
                                   << " of " << count << ", t=" << t[i] << ": " << out[i] << " vs " << s;
    }
    for (std::size_t i = count; i < out.size(); ++i) ASSERT_EQ(out[i], kSentinel) << "written past the end";
  }
}

// A short filter with an odd tap count (7 = 4 + 2 + 1), which takes the
// kernels' remainder paths that the product shapes (64, 86 = 4*21 + 2, 44)
// leave out.
class SevenTapFilter final : public PolyphaseKaiserFilter<16, 7, 3> {
 public:
  SevenTapFilter() : PolyphaseKaiserFilter(1, 2, 7, 2) {}
};

void ExpectKernelMatchesOnAllShapes(VectorPath kernel) {
  ExpectKernelMatchesTapOrderLoop<ResamplingFilter_Classic64>(Classic(), kernel);
  ExpectKernelMatchesTapOrderLoop<ResamplingFilter_DTGS86>(Dtgs(), kernel);
  ExpectKernelMatchesTapOrderLoop<ResamplingFilter_MCT44>(Mct(), kernel);
  const SevenTapFilter seven;
  ExpectKernelMatchesTapOrderLoop<SevenTapFilter>(&seven, kernel);
}

TEST(ResamplingFilterTest, PlainAndSse2KernelsMatchTapOrderLoop) {
  ExpectKernelMatchesOnAllShapes(VectorPath::kPlain);
#if NALTO_HAS_SSE2
  ASSERT_TRUE(CpuFeatures::Supports(VectorPath::kSse2));
  ExpectKernelMatchesOnAllShapes(VectorPath::kSse2);
#endif
}

TEST(ResamplingFilterTest, Avx2KernelMatchesTapOrderLoop) {
  if (!CpuFeatures::Supports(VectorPath::kAvx2)) GTEST_SKIP() << "no AVX2 on this CPU or build";
  ExpectKernelMatchesOnAllShapes(VectorPath::kAvx2);
  EXPECT_EQ(CpuFeatures::Fastest(), VectorPath::kAvx2);
  EXPECT_EQ(dynamic_cast<const ResamplingFilter_DTGS86*>(Dtgs())->Kernel(), VectorPath::kAvx2);
}

// The batch's range check (one interval per buffer length) accepts exactly
// the positions Covers accepts, across buffer lengths around the filter's
// length and positions around the ends.
TEST(ResamplingFilterTest, BatchCheckAgreesWithCovers) {
  const std::vector<double> x(300, 1.0);
  std::mt19937 rng(5);
  double out[2];
  for (const Rule& r : kRules) {
    const ResamplingFilterIf* f = r.get();
    for (std::size_t xCount :
         {std::size_t{0}, static_cast<std::size_t>(r.taps - 1), static_cast<std::size_t>(r.taps),
          static_cast<std::size_t>(r.taps + 1), std::size_t{200}, x.size()}) {
      const std::int32_t lastFit = static_cast<std::int32_t>(xCount) - r.taps + r.centre;
      std::vector<std::int32_t> ts = {-1,
                                      0,
                                      r.centre * r.phases - 1,
                                      r.centre * r.phases,
                                      lastFit * r.phases - 1,
                                      lastFit * r.phases + r.phases - 1,
                                      (lastFit + 1) * r.phases,
                                      std::numeric_limits<std::int32_t>::max(),
                                      std::numeric_limits<std::int32_t>::min()};
      std::uniform_int_distribution<std::int32_t> any(-r.phases,
                                                      static_cast<std::int32_t>(xCount + 2) * r.phases);
      for (int i = 0; i < 50; ++i) ts.push_back(any(rng));
      for (std::int32_t t : ts) {
        const std::int32_t pair[2] = {r.centre * r.phases, t};
        const bool both = f->Covers(pair[0], xCount) && f->Covers(t, xCount);
        EXPECT_EQ(f->EvaluateBatch(x.data(), xCount, pair, 2, out), both ? 0 : -2)
            << r.taps << " taps, xCount " << xCount << ", t " << t;
      }
    }
  }
}

TEST(ResamplingFilterTest, EvaluateRoundedHalfAwayFromZeroAndSaturates) {
  // Only the centre tap of phase 0 (0.125) sees a non-zero sample, so the
  // filter's value is exactly that sample / 8.
  const ResamplingFilterIf* f = Classic();
  std::vector<double> x(64, 0.0);
  const std::int32_t t = 31 * 512;
  const struct {
    double value;
    std::int32_t rounded;
  } cases[] = {{2.5, 3},
               {-2.5, -3},
               {2.49, 2},
               {-0.5, -1},
               {0.4999, 0},
               {-0.4999, 0},
               {2147483646.6, 2147483647},
               {2147483647.4, 2147483647},
               {-2147483648.4, std::numeric_limits<std::int32_t>::min()},
               {1e12, std::numeric_limits<std::int32_t>::max()},
               {-1e12, std::numeric_limits<std::int32_t>::min()},
               {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
               {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) {
    x[31] = c.value * 8;
    EXPECT_EQ(f->EvaluateRounded(x.data(), t), c.rounded) << c.value;
  }
}

}  // namespace
