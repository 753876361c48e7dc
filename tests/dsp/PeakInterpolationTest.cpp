#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "PeakInterpolation.h"

using namespace nalto;

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(PeakInterpolationTest, OffsetsTowardsTheCloserNeighbour) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> y;
    std::int32_t i;
    std::int32_t interp, interp2;
  };
  const Case cases[] = {
      // L = 10, R = 5: u = 1/3; L*R/(L+R)^2 = 2/9.
      {"right closer", {0, 10, 5}, 1, 87, 85},
      {"left closer", {5, 10, 0}, 1, -87, -85},
      {"minimum", {0, -10, -5}, 1, 87, 85},
      {"symmetric", {0, 10, 0}, 1, 0, 0},
      // u * 256 = 0.5 and -0.5 exactly: half away from zero.
      {"half up", {0, 513, 2}, 1, 1, 1},
      {"half down", {2, 513, 0}, 1, -1, -1},
      // 24-bit extremes: L*R is about 1.4e14.
      {"24-bit swing", {-8388608, 8388607, 0}, 1, 87, 85},
      {"32-bit swing", {kMin, kMax, 0}, 1, 87, 85},
      {"32-bit symmetric", {kMin, kMax, kMin}, 1, 0, 0},
      // A flat top has no direction (L + R = 0).
      {"flat", {7, 7, 7}, 1, 0, 0},
      {"flat extremes", {kMin, kMin, kMin}, 1, 0, 0},
      // No neighbour on one side: the extremum stays on its sample.
      {"first sample", {9, 5, 3}, 0, 0, 0},
      {"last sample", {1, 5, 9}, 2, 0, 0},
      {"before the array", {1, 5, 9}, -1, 0, 0},
      {"after the array", {1, 5, 9}, 3, 0, 0},
      {"single sample", {4}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::int32_t>(c.y.size());
    EXPECT_EQ(PeakInterpolation::Interp(c.y.data(), n, c.i), c.interp);
    EXPECT_EQ(PeakInterpolation::Interp2(c.y.data(), n, c.i), c.interp2);
  }
  EXPECT_EQ(PeakInterpolation::Interp(nullptr, 0, 0), 0);
  EXPECT_EQ(PeakInterpolation::Interp2(nullptr, 5, 2), 0);
}

TEST(PeakInterpolationTest, InterpFollowsTheSubSampleOffsetOfASampledCosine) {
  // cos() sampled 12 to the fringe, its maximum moved by d samples: the
  // offset comes out in 1/512 sample to within a few units.
  for (double d = -0.45; d <= 0.45; d += 0.05) {
    SCOPED_TRACE(d);
    std::vector<std::int32_t> y;
    for (int k = -1; k <= 1; ++k)
      y.push_back(static_cast<std::int32_t>(2e6 * std::cos(3.14159265358979 * (k - d) / 6)));
    EXPECT_NEAR(PeakInterpolation::Interp(y.data(), 3, 1), d * 512, 6.0);
  }
}

}  // namespace
