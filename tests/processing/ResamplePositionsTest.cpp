#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <nalto/CpuFeatures.h>
#include "ResamplePositions.h"

using namespace nalto;

namespace {

struct Placed {
  ResamplePositions::Result r;
  std::vector<std::int32_t> positions;
  std::vector<double> axis;
};

Placed PlaceWith(const ResamplePositions::Params& p, std::int32_t capacity, bool withAxis, VectorPath path) {
  Placed out;
  // Room beyond the capacity, filled with a pattern that must stay.
  out.positions.assign(static_cast<std::size_t>(capacity) + 8, -7);
  out.axis.assign(static_cast<std::size_t>(capacity) + 8, -7.0);
  out.r =
      ResamplePositions::Place(p, out.positions.data(), withAxis ? out.axis.data() : nullptr, capacity, path);
  return out;
}

// Crossings one interval of about `period` fine units apart from `start`,
// jittered.
std::vector<std::int32_t> Crossings(std::mt19937& rng, std::int32_t count, std::int64_t start,
                                    std::int32_t period) {
  std::uniform_int_distribution<std::int32_t> jitter(-period / 8, period / 8);
  std::vector<std::int32_t> c(static_cast<std::size_t>(count));
  std::int64_t at = start;
  for (auto& v : c) {
    at += period + jitter(rng);
    v = static_cast<std::int32_t>(std::min<std::int64_t>(at, 0x7FFFFFFF));
  }
  return c;
}

// The vector path places the same positions, axis values (bit for bit) and
// figures as the portable one: at both phase counts, crossing counts that are
// no multiple of the vector width, capacities that end the walk anywhere,
// walks that end at the trailing margin, at the filter's taps or beyond 32
// bits, tables that do not ascend, ratios of 0 and just below 1.
TEST(ResamplePositionsTest, EveryPathPlacesTheSamePoints) {
  if (!CpuFeatures::Supports(VectorPath::kAvx2)) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(20);
  const double ratios[] = {0.0, 0.25, 0.5, 0.731, 0.999999};
  int cases = 0;
  for (const std::int32_t phases : {512, 480}) {
    for (const std::int32_t count : {1, 2, 3, 4, 5, 7, 9, 16, 33, 1001}) {
      for (const double ratio : ratios) {
        for (int variant = 0; variant < 6; ++variant) {
          const std::int32_t period = phases * 11 + 300;
          std::vector<std::int32_t> c = Crossings(rng, count, -3 * period, period);
          if (variant == 1 && count > 3) std::swap(c[1], c[count / 2]);  // not ascending
          if (variant == 2 && count > 4) c[count - 3] = 0x7FFFFFFF;      // beyond 32 bits after it
          ResamplePositions::Params p;
          p.crossings = c.data();
          p.crossingCount = count;
          p.ratio = ratio;
          p.phases = phases;
          p.margin = variant == 3 ? 0 : 32;
          const std::int64_t span = (static_cast<std::int64_t>(c.back()) + period) / phases;
          // Variant 4 ends on the trailing margin, 5 on the last tap sample.
          p.samples = static_cast<std::int32_t>(variant == 4 ? span / 2 : span + 64);
          p.firstTapSample = variant == 5 ? 40 : 31;
          p.lastTapSample = variant == 5 ? span / 3 : static_cast<std::int64_t>(p.samples) - 33;
          for (const std::int32_t capacity : {1, 3, 4, 5, count / 2 + 1, count + 4}) {
            for (const bool withAxis : {true, false}) {
              const Placed a = PlaceWith(p, capacity, withAxis, VectorPath::kPlain);
              const Placed b = PlaceWith(p, capacity, withAxis, VectorPath::kAvx2);
              SCOPED_TRACE(testing::Message() << "phases " << phases << " count " << count << " ratio "
                                              << ratio << " variant " << variant << " capacity " << capacity);
              ASSERT_EQ(a.r.count, b.r.count);
              ASSERT_EQ(a.r.firstN, b.r.firstN);
              ASSERT_EQ(a.r.lastN, b.r.lastN);
              ASSERT_EQ(a.positions, b.positions);
              ASSERT_EQ(0, std::memcmp(a.axis.data(), b.axis.data(), a.axis.size() * sizeof(double)));
              ++cases;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 3000);
}

// What the walk places on a small table, worked by hand: crossings every
// 5120 fine units (ten samples at 512 phases) from 5120, ratio 0.5.
TEST(ResamplePositionsTest, PointsLieHalfwayAndStopAtTheMargins) {
  std::vector<std::int32_t> c;
  for (int k = 1; k <= 12; ++k) c.push_back(5120 * k);
  ResamplePositions::Params p;
  p.crossings = c.data();
  p.crossingCount = static_cast<std::int32_t>(c.size());
  p.ratio = 0.5;
  p.phases = 512;
  p.margin = 12;    // the first point (sample 5) is passed over
  p.samples = 100;  // a point at sample 88 or later ends the walk
  p.firstTapSample = 0;
  p.lastTapSample = 1000;
  for (const VectorPath path : {VectorPath::kPlain, VectorPath::kAvx2}) {
    const Placed out = PlaceWith(p, 20, true, path);
    ASSERT_EQ(out.r.count, 8) << CpuFeatures::PathName(path);
    EXPECT_EQ(out.r.firstN, 15);
    EXPECT_EQ(out.r.lastN, 85);
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(out.positions[static_cast<std::size_t>(k)], 5120 * (k + 1) + 2560);
      EXPECT_EQ(out.axis[static_cast<std::size_t>(k)], 10.0 * (k + 1) + 5.0);
    }
    EXPECT_EQ(out.positions[8], -7);
  }
}

}  // namespace
