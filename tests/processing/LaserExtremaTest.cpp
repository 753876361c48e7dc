#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "LaserExtrema.h"

using namespace nalto;

namespace {

constexpr std::int32_t kP = 512;
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(LaserExtremaTest, AlternatingSearchAndItsStatistics) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> y;
    bool firstIsMax;
    std::int32_t entries;
    std::vector<std::int64_t> kept;
    LaserStats stats;  // max, min, their indices, largest / smallest peak-to-peak and indices
  };
  const Case cases[] = {
      // Maxima at 2 and 6, minima at 4 and 8; the search stops on reaching
      // the last sample. Peak-to-peak before each entry after the first:
      // 9-(-6) = 15 at 4, 8-(-6) = 14 at 6, 8-(-9) = 17 at 8.
      {"mixed",
       {0, 5, 9, 4, -6, -2, 8, 3, -9, -1},
       true,
       4,
       {2 * kP - 29, 4 * kP + 112},
       {9, -9, 2, 8, 17, 14, 8, 6}},
      // The first distance (10) stays the smallest though it was also the
      // largest when it came.
      {"growing", {0, 5, -5, 7, -7, 9, -9, 0}, true, 6, {}, {9, -9, 5, 6, 18, 10, 6, 2}},
      {"minimum first",
       {9, 1, 8, 0, 7},
       false,
       3,
       {1 * kP + 17, 2 * kP - 17, 3 * kP + 17},
       {8, 0, 2, 3, 8, 7, 3, 2}},
      // One extremum only: on the last sample, no neighbour to interpolate
      // with; no peak-to-peak distance, so the statistics keep their
      // initial extremes.
      {"rising", {1, 2, 3, 4}, false, 1, {3 * kP}, {}},
      {"constant", {3, 3, 3, 3}, false, 1, {3 * kP}, {}},
      {"one sample", {5}, false, 1, {0}, {}},
      {"none", {}, false, 0, {}, {}},
      // Full 32-bit swings: the distance saturates instead of overflowing.
      {"extremes", {kMin, kMax, kMin, kMax, kMin}, true, 3, {}, {kMax, kMin, 1, 2, kMax, kMax, 2, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaserExtrema x;
    x.Search(c.y.empty() ? nullptr : c.y.data(), static_cast<std::int32_t>(c.y.size()), kP);
    EXPECT_EQ(x.FirstIsMaximum(), c.firstIsMax);
    EXPECT_EQ(x.EntryCount(), c.entries);
    for (std::size_t k = 0; k < c.kept.size(); ++k)
      EXPECT_EQ(x.Kept(static_cast<std::int32_t>(k)), c.kept[k]) << k;
    const LaserStats& s = x.Stats();
    EXPECT_EQ(s.maxVal, c.stats.maxVal);
    EXPECT_EQ(s.minVal, c.stats.minVal);
    EXPECT_EQ(s.maxIndex, c.stats.maxIndex);
    EXPECT_EQ(s.minIndex, c.stats.minIndex);
    EXPECT_EQ(s.maxPeakToPeak, c.stats.maxPeakToPeak);
    EXPECT_EQ(s.minPeakToPeak, c.stats.minPeakToPeak);
    EXPECT_EQ(s.maxPeakToPeakIndex, c.stats.maxPeakToPeakIndex);
    EXPECT_EQ(s.minPeakToPeakIndex, c.stats.minPeakToPeakIndex);
  }
}

TEST(LaserExtremaTest, StatisticsStopAtSample30000AndTenEntriesAreKept) {
  // 40000 samples, 12 to the fringe; the amplitude doubles after sample
  // 30000, which the statistics must not see.
  std::vector<std::int32_t> y(40000);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double a = i < 30000 ? 1.0e6 : 2.0e6;
    y[i] = static_cast<std::int32_t>(a * std::cos(3.14159265358979 * (static_cast<double>(i) - 0.25) / 6));
  }
  LaserExtrema x;
  x.Search(y.data(), static_cast<std::int32_t>(y.size()), kP);
  EXPECT_GT(x.EntryCount(), 6600);
  EXPECT_EQ(x.KeptCount(), LaserExtrema::kKeptEntries);
  for (std::int32_t k = 0; k < x.KeptCount(); ++k)
    EXPECT_NEAR(x.Kept(k), (6.0 * (k + 1) + 0.25) * kP, 8.0) << k;
  const LaserStats& s = x.Stats();
  EXPECT_LE(s.maxVal, 1000000);
  EXPECT_GE(s.minVal, -1000000);
  EXPECT_LT(s.maxIndex, 30000);
  EXPECT_LT(s.minIndex, 30000);
  EXPECT_LE(s.maxPeakToPeak, 2000000);
  EXPECT_LT(s.maxPeakToPeakIndex, 30000);
  EXPECT_GT(s.minPeakToPeak, 1900000);

  EXPECT_TRUE(x.NearKept(static_cast<std::int64_t>(6.25 * kP) + 499, 500));
  EXPECT_FALSE(x.NearKept(static_cast<std::int64_t>(3.25 * kP), 500));
}

TEST(LaserExtremaTest, EverySearchStartsAfresh) {
  const std::vector<std::int32_t> strong = {0, 3000000, -3000000, 3000000, -3000000, 3000000, 0};
  const std::vector<std::int32_t> weak = {0, -1000000, 1000000, -1000000, 1000000, -1000000, 0};
  LaserExtrema reused;
  reused.Search(strong.data(), 7, kP);
  reused.Search(weak.data(), 7, kP);
  LaserExtrema fresh;
  fresh.Search(weak.data(), 7, kP);
  EXPECT_EQ(std::memcmp(&reused.Stats(), &fresh.Stats(), sizeof(LaserStats)), 0);
  EXPECT_EQ(reused.Stats().maxPeakToPeak, 2000000);
  EXPECT_EQ(reused.FirstIsMaximum(), fresh.FirstIsMaximum());
  EXPECT_EQ(reused.EntryCount(), fresh.EntryCount());
}

// The search done sample by sample: walks down (or level) to the next rise
// and up to its top, or up (or level) to the next fall and down to its
// bottom.
struct WalkResult {
  bool firstIsMax = false;
  std::int32_t entries = 0;
  std::vector<std::int64_t> kept;
  LaserStats stats;
};

WalkResult Walk(const std::vector<std::int32_t>& y) {
  WalkResult r;
  const std::int32_t n = static_cast<std::int32_t>(y.size());
  if (n == 0) return r;
  const std::int32_t last = n - 1;
  std::int32_t gMax = kMin, gMin = kMax, gMaxI = -1, gMinI = -1;
  const auto toMax = [&](std::int32_t a) {
    while (a < last && y[a] >= y[a + 1]) ++a;
    while (a < last && y[a] < y[a + 1]) ++a;
    if (a < LaserExtrema::kStatsIndexLimit && y[a] > gMax) gMax = y[a], gMaxI = a;
    return a;
  };
  const auto toMin = [&](std::int32_t a) {
    while (a < last && y[a + 1] >= y[a]) ++a;
    while (a < last && y[a + 1] < y[a]) ++a;
    if (a < LaserExtrema::kStatsIndexLimit && y[a] < gMin) gMin = y[a], gMinI = a;
    return a;
  };
  const auto enter = [&](std::int32_t a) {
    if (r.entries++ < LaserExtrema::kKeptEntries) {
      std::int64_t sub = 0;
      if (a >= 1 && a < last) {
        const double l = std::fabs(static_cast<double>(y[a]) - y[a - 1]);
        const double rr = std::fabs(static_cast<double>(y[a]) - y[a + 1]);
        if (l + rr > 0)
          sub = std::llround((l - rr) / (l + rr) * (l * rr / ((l + rr) * (l + rr)) * 24.9 + 256.0));
      }
      r.kept.push_back(sub + static_cast<std::int64_t>(kP) * a);
    }
  };
  const std::int32_t fMax = toMax(0);
  const std::int32_t fMin = toMin(0);
  r.firstIsMax = fMax < fMin;
  std::int32_t a = r.firstIsMax ? fMax : fMin;
  std::int32_t lastMax = r.firstIsMax ? y[fMax] : kMin;
  std::int32_t lastMin = r.firstIsMax ? kMax : y[fMin];
  bool wantMax = !r.firstIsMax;
  enter(a);
  while (a < last) {
    a = wantMax ? toMax(a) : toMin(a);
    (wantMax ? lastMax : lastMin) = y[a];
    wantMax = !wantMax;
    if (a >= last) break;
    r.stats.maxVal = gMax, r.stats.minVal = gMin, r.stats.maxIndex = gMaxI, r.stats.minIndex = gMinI;
    if (a < LaserExtrema::kStatsIndexLimit) {
      const std::int64_t d =
          std::clamp<std::int64_t>(static_cast<std::int64_t>(lastMax) - lastMin, kMin, kMax);
      if (d > r.stats.maxPeakToPeak)
        r.stats.maxPeakToPeak = static_cast<std::int32_t>(d), r.stats.maxPeakToPeakIndex = a;
      if (d < r.stats.minPeakToPeak && lastMax != lastMin)
        r.stats.minPeakToPeak = static_cast<std::int32_t>(d), r.stats.minPeakToPeakIndex = a;
    }
    enter(a);
  }
  return r;
}

// The search against the walk on signals of every length around the
// 64-sample blocks it marks at a time: smooth fringes, plateaus and level
// runs (where a top may follow a top), coarse noise, full-range values
// (which the vector path leaves to the portable one), and long signals
// that cross the statistics limit; on every path.
TEST(LaserExtremaTest, SearchMatchesTheSampleBySampleWalk) {
  std::mt19937 rng(11);
  for (int round = 0; round < 1500; ++round) {
    const std::size_t n = round < 1200 ? static_cast<std::size_t>(round % 200) : 29000 + rng() % 3000;
    std::vector<std::int32_t> y(n);
    const int style = round % 5;
    for (std::size_t i = 0; i < n; ++i) {
      const double fringe = std::cos(static_cast<double>(i) * 0.5236 + round);
      switch (style) {
        case 0:
          y[i] = static_cast<std::int32_t>(4e6 * fringe) + static_cast<std::int32_t>(rng() % 2001) - 1000;
          break;
        case 1:
          y[i] = static_cast<std::int32_t>(rng() % 3);
          break;
        case 2:
          y[i] = static_cast<std::int32_t>(rng());
          break;
        case 3:
          y[i] = rng() % 2 ? kMin : kMax;
          break;
        default:
          y[i] = static_cast<std::int32_t>(std::lround(3.0 * fringe));
          break;
      }
    }
    SCOPED_TRACE(testing::Message() << "round " << round << " n " << n);
    const WalkResult want = Walk(y);
    for (const VectorPath path : {VectorPath::kPlain, VectorPath::kAvx2}) {
      SCOPED_TRACE(CpuFeatures::PathName(path));
      LaserExtrema x;
      x.Search(n ? y.data() : nullptr, static_cast<std::int32_t>(n), kP, path);
      ASSERT_EQ(x.FirstIsMaximum(), want.firstIsMax);
      ASSERT_EQ(x.EntryCount(), want.entries);
      ASSERT_EQ(x.KeptCount(), static_cast<std::int32_t>(want.kept.size()));
      for (std::int32_t k = 0; k < x.KeptCount(); ++k)
        ASSERT_EQ(x.Kept(k), want.kept[static_cast<std::size_t>(k)]) << k;
      ASSERT_EQ(std::memcmp(&x.Stats(), &want.stats, sizeof(LaserStats)), 0);
    }
  }
}

}  // namespace
