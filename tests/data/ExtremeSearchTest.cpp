#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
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

}  // namespace
