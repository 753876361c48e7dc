#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "ExtremeSearch.h"

using namespace nalto;

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The loops' meaning, on a few hand-made arrays: first of equal extremes,
// the first one's sign of zero, points that are not numbers skipped, and
// the starting values kept when nothing beats them.
TEST(ExtremeSearchTest, FirstStrictExtremesOfHandMadeArrays) {
  struct Case {
    std::vector<double> d;
    double minValue;
    std::int64_t minIndex;
    double maxValue;
    std::int64_t maxIndex;
  };
  const Case cases[] = {
      {{3, 1, 4, 1, 5, 9, 2, 6, 9}, 1, 1, 9, 5},
      {{0.0, -0.0, 0.0}, 0.0, 0, 0.0, 0},
      {{-0.0, 0.0}, -0.0, 0, -0.0, 0},
      {{kNaN, 2, kNaN, -2, kNaN}, -2, 3, 2, 1},
      {{kNaN, kNaN}, DBL_MAX, -1, -DBL_MAX, -1},
      {{kInf, DBL_MAX}, DBL_MAX, -1, kInf, 0},
      {{-kInf, -DBL_MAX}, -kInf, 0, -DBL_MAX, -1},
      {{}, DBL_MAX, -1, -DBL_MAX, -1},
  };
  for (const VectorPath path : {VectorPath::kPlain, VectorPath::kAvx2}) {
    for (const Case& c : cases) {
      const ExtremeSearch::Result r =
          ExtremeSearch::MinMax(c.d.data(), static_cast<std::int64_t>(c.d.size()), path);
      EXPECT_TRUE(SameBits(r.minValue, c.minValue)) << r.minValue;
      EXPECT_EQ(r.minIndex, c.minIndex);
      EXPECT_TRUE(SameBits(r.maxValue, c.maxValue)) << r.maxValue;
      EXPECT_EQ(r.maxIndex, c.maxIndex);
    }
  }
}

// Every path gives the portable loop's bits, for lengths around every
// vector round and arrays with ties, zeros of both signs, infinities,
// the starting values and points that are not numbers anywhere; each array
// is allocated to its exact length, so a read past it shows under the
// address sanitizer.
TEST(ExtremeSearchTest, EveryPathGivesTheLoopsBits) {
  std::mt19937 rng(20);
  const double specials[] = {0.0, -0.0, kInf, -kInf, DBL_MAX, -DBL_MAX, kNaN, 1.0, -1.0};
  std::vector<std::int64_t> lengths;
  for (std::int64_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (const std::int64_t n : {127, 128, 129, 255, 256, 257, 1000, 4099}) lengths.push_back(n);
  int compared = 0;
  for (const std::int64_t n : lengths) {
    for (int kind = 0; kind < 6; ++kind) {
      std::unique_ptr<double[]> d(new double[static_cast<std::size_t>(n > 0 ? n : 1)]);
      for (std::int64_t i = 0; i < n; ++i) {
        switch (kind) {
          case 0:
            d[i] = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
            break;
          case 1:
            d[i] = static_cast<double>(static_cast<int>(rng() % 7) - 3);
            break;  // many ties
          case 2:
            d[i] = specials[rng() % std::size(specials)];
            break;
          case 3:
            d[i] = rng() % 5 == 0 ? kNaN : static_cast<double>(rng() % 1000);
            break;
          case 4:
            d[i] = static_cast<double>(i);
            break;  // the last point is the maximum
          default:
            d[i] = kNaN;
            break;
        }
      }
      // A lone extreme or NaN in the tail, past the last whole round.
      if (kind == 0 && n > 0) d[n - 1] = (n % 3 == 0) ? 2e6 : (n % 3 == 1 ? -2e6 : kNaN);
      const ExtremeSearch::Result want = ExtremeSearch::MinMax(d.get(), n, VectorPath::kPlain);
      double wantMax = 0;
      std::int64_t wantMaxIndex = 0;
      ExtremeSearch::Max(d.get(), n, wantMax, wantMaxIndex, VectorPath::kPlain);
      EXPECT_TRUE(SameBits(wantMax, want.maxValue));
      EXPECT_EQ(wantMaxIndex, want.maxIndex);
      const bool wantNaN = ExtremeSearch::HasNaN(d.get(), n, VectorPath::kPlain);
      for (const VectorPath path : {VectorPath::kSse2, VectorPath::kAvx2}) {
        const ExtremeSearch::Result got = ExtremeSearch::MinMax(d.get(), n, path);
        EXPECT_TRUE(SameBits(got.minValue, want.minValue)) << n << " " << kind;
        EXPECT_EQ(got.minIndex, want.minIndex) << n << " " << kind;
        EXPECT_TRUE(SameBits(got.maxValue, want.maxValue)) << n << " " << kind;
        EXPECT_EQ(got.maxIndex, want.maxIndex) << n << " " << kind;
        double m = 0;
        std::int64_t mi = 0;
        ExtremeSearch::Max(d.get(), n, m, mi, path);
        EXPECT_TRUE(SameBits(m, want.maxValue)) << n << " " << kind;
        EXPECT_EQ(mi, want.maxIndex) << n << " " << kind;
        EXPECT_EQ(ExtremeSearch::HasNaN(d.get(), n, path), wantNaN) << n << " " << kind;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 900);
}

// The integer range on every path is the largest and the smallest sample,
// for lengths around every round of 32 and values up to the 32-bit ends;
// nothing is read past the array or changed for an empty one.
TEST(ExtremeSearchTest, IntegerRangeOnEveryPath) {
  std::mt19937 rng(24);
  std::vector<std::int64_t> lengths;
  for (std::int64_t n = 1; n <= 100; ++n) lengths.push_back(n);
  for (const std::int64_t n : {127, 128, 129, 4095, 4096, 4097, 29000}) lengths.push_back(n);
  for (const std::int64_t n : lengths) {
    for (int kind = 0; kind < 3; ++kind) {
      std::unique_ptr<std::int32_t[]> y(new std::int32_t[static_cast<std::size_t>(n)]);
      for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t r = static_cast<std::uint32_t>(rng());
        y[i] = kind == 0   ? static_cast<std::int32_t>(r) >> 8  // 24-bit samples
               : kind == 1 ? static_cast<std::int32_t>(r)
                           : static_cast<std::int32_t>(r % 3) - 1;
      }
      // An extreme in the last point, past the last whole round.
      if (kind == 1)
        y[n - 1] =
            n % 2 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
      const auto [lo, hi] = std::minmax_element(y.get(), y.get() + n);
      for (const VectorPath path : {VectorPath::kPlain, VectorPath::kSse2, VectorPath::kAvx2}) {
        std::int32_t mx = 0;
        std::int32_t mn = 0;
        ExtremeSearch::Range(y.get(), n, mx, mn, path);
        EXPECT_EQ(mx, *hi) << n << " " << kind;
        EXPECT_EQ(mn, *lo) << n << " " << kind;
      }
    }
  }
  std::int32_t mx = 7;
  std::int32_t mn = -7;
  ExtremeSearch::Range(nullptr, 0, mx, mn, VectorPath::kAvx2);
  EXPECT_EQ(mx, 7);
  EXPECT_EQ(mn, -7);
}

}  // namespace
