#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "RealFft.h"

using namespace nalto;

namespace {

std::vector<double> RandomSignal(std::int32_t points, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> x(static_cast<std::size_t>(points));
  for (double& v : x) v = dist(gen);
  return x;
}

// Naive DFT of bin k, accumulated in long double with an exact-index table
// of exp(-2 pi i m / G).
struct NaiveDft {
  explicit NaiveDft(const std::vector<double>& signal) : x(signal), c(x.size()), s(x.size()) {
    const std::size_t g = x.size();
    for (std::size_t m = 0; m < g; ++m) {
      const long double angle = 2.0L * std::numbers::pi_v<long double> * m / g;
      c[m] = std::cos(angle);
      s[m] = -std::sin(angle);
    }
  }
  void Bin(std::size_t k, double* re, double* im) const {
    const std::size_t g = x.size();
    long double sr = 0.0L, si = 0.0L;
    std::size_t idx = 0;
    for (std::size_t t = 0; t < g; ++t) {
      sr += x[t] * c[idx];
      si += x[t] * s[idx];
      idx += k;
      if (idx >= g) idx -= g;
    }
    *re = static_cast<double>(sr);
    *im = static_cast<double>(si);
  }
  const std::vector<double>& x;
  std::vector<long double> c, s;
};

TEST(RealFftTest, MatchesNaiveDftInPackedLayout) {
  RealFft fft(16384);
  ASSERT_EQ(fft.MaxPoints(), 16384);
  for (std::int32_t g : {2, 4, 8, 16, 32, 64, 1024, 8192, 16384}) {
    SCOPED_TRACE(g);
    const std::vector<double> x = RandomSignal(g, static_cast<unsigned>(g));
    const NaiveDft naive(x);
    double scale = 0.0;
    for (double v : x) scale += std::fabs(v);
    std::vector<double> got = x;
    ASSERT_TRUE(fft.Forward(got.data(), g));
    // Every bin up to 1024 points; above, the edges, the middle and a
    // spread of bins (the naive transform is slow).
    const std::int32_t half = g / 2;
    double worst = 0.0;
    for (std::int32_t k = 0; k <= half; ++k) {
      const bool edge = k < 3 || k > half - 3 || k == half / 2;
      if (g > 1024 && !edge && k % 29 != 0) continue;
      double re = 0.0, im = 0.0;
      naive.Bin(static_cast<std::size_t>(k), &re, &im);
      if (k == 0) {
        worst = std::max(worst, std::fabs(got[0] - re));
      } else if (k == half) {
        worst = std::max(worst, std::fabs(got[1] - re));
      } else {
        worst = std::max(worst, std::fabs(got[2 * k] - re));
        worst = std::max(worst, std::fabs(got[2 * k + 1] - im));
      }
    }
    EXPECT_LE(worst, 1e-13 * scale);
  }
}

// x[t] of the inverse from the packed spectrum X, in long double:
// X[0] + (-1)^t X[G/2] + 2 sum_{0<k<G/2} Re(X[k] exp(2 pi i k t / G)).
struct NaiveInverse {
  explicit NaiveInverse(const std::vector<double>& spectrum) : x(spectrum), c(x.size()), s(x.size()) {
    const std::size_t g = x.size();
    for (std::size_t m = 0; m < g; ++m) {
      const long double angle = 2.0L * std::numbers::pi_v<long double> * m / g;
      c[m] = std::cos(angle);
      s[m] = std::sin(angle);
    }
  }
  double At(std::size_t t) const {
    const std::size_t g = x.size();
    long double sum = x[0] + (t % 2 == 0 ? 1.0L : -1.0L) * x[1];
    std::size_t idx = t;
    for (std::size_t k = 1; k < g / 2; ++k) {
      sum += 2.0L * (x[2 * k] * c[idx] - x[2 * k + 1] * s[idx]);
      idx += t;
      if (idx >= g) idx -= g;
    }
    return static_cast<double>(sum);
  }
  const std::vector<double>& x;
  std::vector<long double> c, s;
};

// The inverse against the sum it stands for (on a spectrum with every bin
// set, DC and Nyquist included), and Forward then Inverse gives G times the
// signal.
TEST(RealFftTest, InverseMatchesNaiveSumAndUndoesForward) {
  RealFft fft(16384);
  for (std::int32_t g : {2, 4, 8, 16, 32, 64, 1024, 8192, 16384}) {
    SCOPED_TRACE(g);
    const std::vector<double> spectrum = RandomSignal(g, static_cast<unsigned>(g) + 5);
    double scale = 0.0;
    for (double v : spectrum) scale += 2.0 * std::fabs(v);
    const NaiveInverse naive(spectrum);
    std::vector<double> got = spectrum;
    ASSERT_TRUE(fft.Inverse(got.data(), g));
    double worst = 0.0;
    for (std::int32_t t = 0; t < g; ++t) {
      if (g > 1024 && t > 8 && t < g - 8 && t % 37 != 0) continue;
      worst = std::max(worst,
                       std::fabs(got[static_cast<std::size_t>(t)] - naive.At(static_cast<std::size_t>(t))));
    }
    EXPECT_LE(worst, 1e-13 * scale);

    const std::vector<double> x = RandomSignal(g, static_cast<unsigned>(g) + 6);
    std::vector<double> back = x;
    ASSERT_TRUE(fft.Forward(back.data(), g));
    ASSERT_TRUE(fft.Inverse(back.data(), g));
    double err = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) err = std::max(err, std::fabs(back[t] / g - x[t]));
    EXPECT_LE(err, 1e-14 * std::log2(static_cast<double>(g)));
  }
  // A cosine on bin 3 and a sine on bin 5 of 64 points.
  std::vector<double> tone(64, 0.0);
  tone[6] = 0.5;    // X[3] = 1/2: x += cos(2 pi 3 t / 64)
  tone[11] = -0.5;  // X[5] = -i/2: x += sin(2 pi 5 t / 64)
  ASSERT_TRUE(fft.Inverse(tone.data(), 64));
  for (std::size_t t = 0; t < tone.size(); ++t) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(t) / 64.0;
    EXPECT_NEAR(tone[t], std::cos(3.0 * a) + std::sin(5.0 * a), 1e-14) << t;
  }
}

TEST(RealFftTest, PlansOfDifferentSizesStayIndependent) {
  RealFft fft(8192);
  const std::vector<double> small = RandomSignal(64, 1);
  const std::vector<double> large = RandomSignal(8192, 2);
  std::vector<double> first = small;
  ASSERT_TRUE(fft.Forward(first.data(), 64));
  std::vector<double> big = large;
  ASSERT_TRUE(fft.Forward(big.data(), 8192));
  std::vector<double> again = small;
  ASSERT_TRUE(fft.Forward(again.data(), 64));
  EXPECT_EQ(first, again);
  // A pure cosine on bin 5 of 8192 points: only pair 5 is non-zero.
  std::vector<double> tone(8192);
  for (std::size_t t = 0; t < tone.size(); ++t) {
    tone[t] = std::cos(2.0 * std::numbers::pi * 5.0 * static_cast<double>(t) / 8192.0);
  }
  ASSERT_TRUE(fft.Forward(tone.data(), 8192));
  EXPECT_NEAR(tone[10], 4096.0, 1e-9);
  EXPECT_NEAR(tone[11], 0.0, 1e-9);
  EXPECT_NEAR(tone[0], 0.0, 1e-9);
  EXPECT_NEAR(tone[1], 0.0, 1e-9);
}

TEST(RealFftTest, RefusesSizesItCannotTakeAndLeavesDataAlone) {
  RealFft fft(10000);
  EXPECT_EQ(fft.MaxPoints(), 8192) << "the limit rounds down to a power of two";
  std::vector<double> data = RandomSignal(16384, 3);
  const std::vector<double> before = data;
  for (std::int32_t g : {16384, 0, 1, 3, 12, 1000, -8}) {
    SCOPED_TRACE(g);
    EXPECT_FALSE(fft.CanTake(g));
    EXPECT_FALSE(fft.Forward(data.data(), g));
    EXPECT_FALSE(fft.Inverse(data.data(), g));
  }
  EXPECT_EQ(data, before);
  EXPECT_FALSE(fft.Forward(nullptr, 64));
  EXPECT_FALSE(fft.Inverse(nullptr, 64));
  EXPECT_TRUE(fft.CanTake(8192));
}

// The largest sizes the engine uses, on data that starts anywhere a double
// may start (the transform makes no assumption about alignment): the result
// does not depend on where the data lies, nothing outside it is touched, and
// it matches the DFT.
TEST(RealFftTest, LargestSizesGiveTheSameResultAtAnyAddress) {
  RealFft fft(65536);
  for (std::int32_t g : {32768, 65536}) {
    SCOPED_TRACE(g);
    const std::vector<double> x = RandomSignal(g, static_cast<unsigned>(g) + 7);
    std::vector<double> aligned = x;
    ASSERT_TRUE(fft.Forward(aligned.data(), g));
    for (std::size_t offset : {1u, 3u, 255u, 257u}) {
      SCOPED_TRACE(offset);
      std::vector<double> block(x.size() + offset + 1, 99.0);
      std::copy(x.begin(), x.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
      ASSERT_TRUE(fft.Forward(block.data() + offset, g));
      EXPECT_TRUE(
          std::equal(aligned.begin(), aligned.end(), block.begin() + static_cast<std::ptrdiff_t>(offset)));
      EXPECT_EQ(block[offset - 1], 99.0);
      EXPECT_EQ(block[offset + x.size()], 99.0);
    }
    const NaiveDft naive(x);
    double scale = 0.0;
    for (double v : x) scale += std::fabs(v);
    for (std::int32_t k : {1, 2, 3, 1000, g / 4, g / 2 - 1}) {
      double re = 0.0, im = 0.0;
      naive.Bin(static_cast<std::size_t>(k), &re, &im);
      EXPECT_NEAR(aligned[2 * static_cast<std::size_t>(k)], re, 1e-13 * scale) << k;
      EXPECT_NEAR(aligned[2 * static_cast<std::size_t>(k) + 1], im, 1e-13 * scale) << k;
    }
  }
}

// The plain, SSE2 and AVX2 forms do the same operations in the same order,
// so each must reproduce the plain form bit for bit, forwards and back, over sizes on both sides
// of every change of pass structure and at an address no vector is aligned
// to.
TEST(RealFftTest, EveryAvailablePathMatchesThePlainPathBitForBit) {
  using Path = RealFft::Path;
  RealFft probe(2);
  EXPECT_EQ(probe.ActivePath(), CpuFeatures::Supports(Path::kAvx2)   ? Path::kAvx2
                                : CpuFeatures::Supports(Path::kSse2) ? Path::kSse2
                                                                     : Path::kPlain)
      << "the fastest available path is the default";
  std::vector<Path> paths;
  for (Path path : {Path::kSse2, Path::kAvx2}) {
    if (CpuFeatures::Supports(path)) {
      paths.push_back(path);
    } else {
      EXPECT_FALSE(probe.UsePath(path));
    }
  }
  ASSERT_TRUE(probe.UsePath(Path::kPlain));
  EXPECT_EQ(probe.ActivePath(), Path::kPlain);
  if (paths.empty()) GTEST_SKIP() << "only the plain path exists here";

  const auto bits = [](const double* p, std::size_t n) {
    std::vector<std::uint64_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::bit_cast<std::uint64_t>(p[i]);
    return b;
  };
  RealFft plain(65536);
  ASSERT_TRUE(plain.UsePath(Path::kPlain));
  for (Path path : paths) {
    SCOPED_TRACE(static_cast<int>(path));
    RealFft fast(65536);
    ASSERT_TRUE(fast.UsePath(path));
    for (std::int32_t g = 2; g <= 65536; g *= 2) {
      SCOPED_TRACE(g);
      const std::vector<double> x = RandomSignal(g, static_cast<unsigned>(g) + 11);
      std::vector<double> want = x;
      ASSERT_TRUE(plain.Forward(want.data(), g));
      std::vector<double> block(x.size() + 1);
      std::copy(x.begin(), x.end(), block.begin() + 1);
      ASSERT_TRUE(fast.Forward(block.data() + 1, g));
      ASSERT_EQ(bits(block.data() + 1, x.size()), bits(want.data(), want.size()));
      // And the inverse, on the spectrum just made.
      ASSERT_TRUE(plain.Inverse(want.data(), g));
      ASSERT_TRUE(fast.Inverse(block.data() + 1, g));
      ASSERT_EQ(bits(block.data() + 1, x.size()), bits(want.data(), want.size()));
    }
  }
}

}  // namespace
