#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "IgcSyntheticScan.h"
#include "LaserCrossings.h"
#include "ProcTestSupport.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

constexpr std::int32_t kP = 512;
constexpr std::int32_t kOffset = 4923;
const char* const kValidTrace = "Error: Found Laser Timestamp data without Valid bit set\n";

std::vector<std::int32_t> Decode(LaserCrossings& lc, const std::vector<std::int32_t>& w,
                                 std::int32_t scan = 0, std::int32_t phases = kP,
                                 std::int32_t offset = kOffset) {
  const std::int32_t n = lc.Decode(w.data(), static_cast<std::int32_t>(w.size()), phases, offset, scan);
  EXPECT_EQ(n, lc.Count());
  return std::vector<std::int32_t>(lc.Entries(), lc.Entries() + lc.Count());
}

std::vector<std::int32_t> Intervals(const LaserCrossings& lc, std::int32_t mode,
                                    std::int32_t capacity = 100) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(capacity), -7);
  out.resize(static_cast<std::size_t>(lc.Intervals(mode, out.data(), capacity)));
  return out;
}

TEST(LaserCrossingsTest, TimestampStreamsDecodeToFinePositions) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> values;
    std::int32_t phases, offset;
    std::vector<std::int32_t> want;
  };
  const Case cases[] = {
      // Entry 0 = A + (B - A) / 2 - P + offset; the odd half of B - A
      // completes with the first odd interval.
      {"half counts", {100, 103, 5, 5, 4}, kP, kOffset, {100 + 1 - kP + kOffset, 4515, 4517, 4519}},
      {"480 phases", {7, 7, 20}, 480, 2963, {7 - 480 + 2963, 7 - 480 + 2963 + 10}},
      // The counter wrapped between A and B: B - A is 1 modulo 2^16, not
      // about 2^32, so the first crossing stays next to A.
      {"16-bit wrap", {0xFFFF, 0x0000, 4}, kP, kOffset, {0xFFFF - kP + kOffset, 0xFFFF - kP + kOffset + 2}},
      {"wrap by more",
       {0xFFF0, 0x0010, 2},
       kP,
       kOffset,
       {0xFFF0 + 0x10 - kP + kOffset, 0xFFF0 + 0x10 - kP + kOffset + 1}},
      {"only A", {100}, kP, kOffset, {}},
      {"nothing", {}, kP, kOffset, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaserCrossings lc;
    EXPECT_EQ(Decode(lc, IgcStreamWords(c.values), 0, c.phases, c.offset), c.want);
  }
}

TEST(LaserCrossingsTest, ValueWithoutValidBitEndsTheTableAndTracesOncePerScan) {
  IgcScan s;
  s.values = {100, 100, 10, 10, 10, 10};
  s.invalid = {3};
  s.wordCount = 4 * s.values.size() + 8;
  const std::vector<std::int32_t> w = s.Words();
  TraceCapture trace;
  LaserCrossings lc;
  EXPECT_EQ(Decode(lc, w, 0).size(), 2u);
  EXPECT_EQ(Decode(lc, w, 0).size(), 2u);  // the same scan again: no second trace
  EXPECT_EQ(trace.Count(kValidTrace), 1);
  EXPECT_EQ(Decode(lc, w, 1).size(), 2u);
  EXPECT_EQ(trace.Count(kValidTrace), 2);

  // Without the valid bit in A or B there are no crossings at all.
  s.invalid = {1};
  EXPECT_TRUE(Decode(lc, s.Words(), 2).empty());
}

TEST(LaserCrossingsTest, EntriesNeverLeaveThe32BitRange) {
  // A long stream of the largest intervals: each adds 0x7FFF.
  std::vector<std::uint32_t> v = {0xFFFF, 0xFFFF};
  v.insert(v.end(), 70000, 0xFFFF);
  const std::vector<std::int32_t> w = IgcStreamWords(v);
  LaserCrossings lc;
  const std::vector<std::int32_t> e = Decode(lc, w);
  ASSERT_GT(e.size(), 60000u);
  EXPECT_LT(e.size(), v.size() - 1);  // ended before the stream did
  for (std::size_t j = 1; j < e.size(); ++j) ASSERT_GT(e[j], e[j - 1]) << j;
  EXPECT_GT(static_cast<std::int64_t>(e.back()) + 0x8000, 0x7FFFFFFFLL);
}

TEST(LaserCrossingsTest, AnyWordsDecodeWithinTheBlock) {
  // Every word a marker, every word all ones, and short blocks.
  LaserCrossings lc;
  for (std::int32_t fill : {0x08, -1, 0x7FFFFFF8, static_cast<std::int32_t>(0x800000F8u)}) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 33u}) {
      std::vector<std::int32_t> w(n, fill);
      const std::int32_t count =
          lc.Decode(w.empty() ? nullptr : w.data(), static_cast<std::int32_t>(n), kP, kOffset, 0);
      EXPECT_GE(count, 0);
      EXPECT_LE(count, static_cast<std::int32_t>(n / 4));
    }
  }
  EXPECT_EQ(lc.Decode(nullptr, 100, kP, kOffset, 0), 0);
}

TEST(LaserCrossingsTest, FractionBetweenNeighbouringCrossings) {
  LaserCrossings lc;
  // Crossings at 4411, 5411, 6411, 7411.
  Decode(lc, IgcStreamWords({0, 0, 2000, 2000, 2000}));
  ASSERT_EQ(lc.Count(), 4);
  struct Case {
    std::int64_t cb;
    double want;
    const char* trace;
  };
  const Case cases[] = {
      {5411, 0.0, nullptr},  // on the second crossing: between it and the third
      {5661, 0.25, nullptr},
      {7410, 0.999, nullptr},
      {7411, 0.0, "Error: Igram peak too late to get next laser edge\n"},
      {90000, 0.0, "Error: Igram peak too late to get next laser edge\n"},
      {5410, 0.0, "Error: Igram peak too early to get previous laser edge\n"},
      {100, 0.0, "Error: Igram peak too early to get previous laser edge\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cb);
    TraceCapture trace;
    EXPECT_DOUBLE_EQ(lc.Fraction(c.cb), c.want);
    if (c.trace) {
      EXPECT_EQ(trace.Count(c.trace), 1);
    } else {
      EXPECT_EQ(trace.CountContaining("Error"), 0);
    }
  }
  lc.Clear();
  TraceCapture trace;
  EXPECT_EQ(lc.Fraction(5000), 0.0);
  EXPECT_EQ(trace.Count("Error: Igram peak too late to get next laser edge\n"), 1);
}

TEST(LaserCrossingsTest, VelocityIntervalsByModeWithoutTheTurnaround) {
  // Crossings 1000 fine units apart (2000 half units), then the mirror
  // slows down: 1100, 1500, 2500.
  LaserCrossings lc;
  std::vector<std::uint32_t> v = {0, 0};
  for (int i = 0; i < 9; ++i) v.push_back(2000);
  for (std::uint32_t g : {2200u, 3000u, 5000u}) v.push_back(g);
  Decode(lc, IgcStreamWords(v));
  ASSERT_EQ(lc.Count(), 13);

  // Single intervals: nine of 1000, then 1100, 1500, 2500. Mean with all
  // twelve is 1175, so 2500 goes, then 1500 (mean 1054), then 1100 (mean
  // 1010): 1000 + 25 is not exceeded.
  EXPECT_EQ(Intervals(lc, 0), std::vector<std::int32_t>(9, 1000));
  // Double intervals from even crossings: c2-c0 ... c12-c10 = 2000 x4,
  // 2100, 4000 -> 4000 exceeds the mean 2350 + 25 and goes; then 2100
  // exceeds the mean of the five left (2020) + 25 and goes as well.
  EXPECT_EQ(Intervals(lc, 1), (std::vector<std::int32_t>{2000, 2000, 2000, 2000}));
  // From odd crossings: c3-c1 ... c11-c9 = 2000 x4, 2600 -> 2600 goes.
  EXPECT_EQ(Intervals(lc, 2), (std::vector<std::int32_t>{2000, 2000, 2000, 2000}));
  // A capacity below the intervals keeps the first ones.
  EXPECT_EQ(Intervals(lc, 0, 3), (std::vector<std::int32_t>{1000, 1000, 1000}));
  EXPECT_TRUE(Intervals(lc, 5).empty());
}

TEST(LaserCrossingsTest, ShortTablesGiveEmptyCurves) {
  struct Case {
    std::vector<std::uint32_t> values;
    std::size_t mode0, mode1, mode2;
  };
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{0, 0}, 0, 0, 0},
      {{0, 0, 2000}, 1, 0, 0},
      {{0, 0, 2000, 2000}, 2, 1, 0},
      {{0, 0, 2000, 2000, 2000}, 3, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.size());
    LaserCrossings lc;
    Decode(lc, IgcStreamWords(c.values));
    EXPECT_EQ(Intervals(lc, 0).size(), c.mode0);
    EXPECT_EQ(Intervals(lc, 1).size(), c.mode1);
    EXPECT_EQ(Intervals(lc, 2).size(), c.mode2);
  }
}

// Every path gives the portable loop's curves: tables of every length
// around the rounds of eight, all modes, capacities that cut anywhere, and
// interval runs that end in a turnaround or not; the output holds exactly
// the capacity, so a write past it shows under the address sanitizer.
TEST(LaserCrossingsTest, EveryPathGivesTheSameIntervals) {
  std::mt19937 rng(8);
  std::vector<std::int32_t> lengths;
  for (std::int32_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (const std::int32_t n : {127, 128, 129, 4096, 4097, 4971}) lengths.push_back(n);
  int compared = 0;
  for (const std::int32_t values : lengths) {
    // Timestamps of an even sweep with jitter, slowing at the end when the
    // length is odd.
    std::vector<std::uint32_t> v = {static_cast<std::uint32_t>(rng() % 60000),
                                    static_cast<std::uint32_t>(rng())};
    for (std::int32_t i = 0; i < values; ++i) {
      std::uint32_t g = 2000 + rng() % 41;
      if (values % 2 == 1 && i + 4 >= values) g += 1500u * static_cast<std::uint32_t>(i + 5 - values);
      v.push_back(g);
    }
    LaserCrossings lc;
    Decode(lc, IgcStreamWords(v));
    for (std::int32_t mode = 0; mode <= 3; ++mode) {
      for (const std::int32_t capacity : {1, 7, 8, 9, values / 2 + 1, values + 8}) {
        std::vector<std::int32_t> want(static_cast<std::size_t>(capacity));
        const std::int32_t nw = lc.Intervals(mode, want.data(), capacity, VectorPath::kPlain);
        for (const VectorPath path : {VectorPath::kSse2, VectorPath::kAvx2}) {
          std::unique_ptr<std::int32_t[]> got(new std::int32_t[static_cast<std::size_t>(capacity)]);
          const std::int32_t ng = lc.Intervals(mode, got.get(), capacity, path);
          ASSERT_EQ(ng, nw) << values << " " << mode << " " << capacity;
          for (std::int32_t k = 0; k < nw; ++k) ASSERT_EQ(got[k], want[static_cast<std::size_t>(k)]) << k;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 3000);
}

}  // namespace
