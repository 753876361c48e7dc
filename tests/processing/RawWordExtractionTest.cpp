#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "RawWordExtraction.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

using namespace RawWordExtraction;

// A word with a sample in bits 31-8 and the given low byte.
std::int32_t Word(std::int32_t sample, std::uint32_t lowByte) {
  return static_cast<std::int32_t>((static_cast<std::uint32_t>(sample) << 8) | (lowByte & 0xFFu));
}

// Appends the four words of a side-channel value; the marker carries bit 3,
// the data words carry it when valid is set. Samples vary to show they are
// ignored.
void PutValue(std::vector<std::int32_t>& w, std::uint32_t v, bool valid = true) {
  const std::uint32_t vb = valid ? 0x08u : 0u;
  w.push_back(Word(-5, ((v >> 12) & 0xFu) << 4 | 0x08u));
  w.push_back(Word(123456, ((v >> 8) & 0xFu) << 4 | vb));
  w.push_back(Word(-8388608, ((v >> 4) & 0xFu) << 4 | vb | 0x07u));
  w.push_back(Word(8388607, (v & 0xFu) << 4 | vb));
}

std::int32_t Last(const std::vector<std::int32_t>& w) { return static_cast<std::int32_t>(w.size()) - 1; }

TEST(RawWordExtractionTest, SideChannelValueFromMarkerAndThreeWords) {
  // Low bytes 0x58 0x68 0x78 0x88, then two more words.
  std::vector<std::int32_t> w = {Word(1, 0x58), Word(2, 0x68), Word(3, 0x78), Word(4, 0x88), 0, 0};
  std::int32_t pos = 0;
  std::uint32_t v = 0;
  ASSERT_TRUE(ExtractWord(w.data(), pos, Last(w), v));
  EXPECT_EQ(v, 0x5678u);
  EXPECT_EQ(pos, 4);

  // Words without bit 3 before the marker are skipped.
  std::vector<std::int32_t> junk = {
      Word(9, 0xF0), Word(9, 0x07), Word(1, 0x58), Word(2, 0x68), Word(3, 0x78), Word(4, 0x88), 0, 0};
  pos = 0;
  ASSERT_TRUE(ExtractWord(junk.data(), pos, Last(junk), v));
  EXPECT_EQ(v, 0x5678u);
  EXPECT_EQ(pos, 6);
}

TEST(RawWordExtractionTest, SideChannelFailures) {
  const std::vector<std::int32_t> value = {Word(1, 0x58), Word(2, 0x68), Word(3, 0x78), Word(4, 0x88)};
  struct Case {
    const char* what;
    std::vector<std::int32_t> words;
    std::int32_t start;
    std::int32_t posAfter;  // where the search leaves pos
  };
  std::vector<std::int32_t> oneMore = value;
  oneMore.push_back(0);
  std::vector<std::int32_t> noMarker(12, Word(77, 0xF7));
  const Case cases[] = {
      {"no words", {}, 0, 0},
      {"one word", {Word(0, 0x08)}, 0, 0},
      {"value with only one word after it", oneMore, 0, 1},
      {"no marker before the last word", noMarker, 0, 11},
      {"start past the block", oneMore, 9, 9},
      {"negative start", oneMore, -1, -1},
  };
  for (const Case& c : cases) {
    std::int32_t pos = c.start;
    std::uint32_t v = 0xDEAD;
    EXPECT_FALSE(ExtractWord(c.words.data(), pos, Last(c.words), v)) << c.what;
    EXPECT_EQ(pos, c.posAfter) << c.what;
    EXPECT_EQ(v, 0xDEADu) << c.what;
  }
  std::int32_t pos = 0;
  std::uint32_t v = 0;
  EXPECT_FALSE(ExtractWord(nullptr, pos, 100, v));
}

TEST(RawWordExtractionTest, ValidCheckFailsButKeepsValueAndTracesOncePerScan) {
  std::vector<std::int32_t> w;
  PutValue(w, 0x1234);
  PutValue(w, 0xBEEF, false);
  PutValue(w, 0x4321, false);
  w.insert(w.end(), {0, 0});
  TraceCapture trace;
  std::int32_t lastReported = -1;
  std::int32_t pos = 0;
  std::uint32_t v = 0;
  ASSERT_TRUE(ExtractWordValid(w.data(), pos, Last(w), v, 5, lastReported));
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(trace.Text(), "");
  EXPECT_FALSE(ExtractWordValid(w.data(), pos, Last(w), v, 5, lastReported));
  EXPECT_EQ(v, 0xBEEFu) << "the value is stored all the same";
  EXPECT_EQ(pos, 8);
  EXPECT_EQ(lastReported, 5);
  EXPECT_FALSE(ExtractWordValid(w.data(), pos, Last(w), v, 5, lastReported));
  EXPECT_EQ(v, 0x4321u);
  const std::string once = "Error: Found Laser Timestamp data without Valid bit set\n";
  EXPECT_EQ(trace.Text(), once) << "one report per scan";
  pos = 4;
  EXPECT_FALSE(ExtractWordValid(w.data(), pos, Last(w), v, 6, lastReported));
  EXPECT_EQ(trace.Text(), once + once) << "a new scan reports again";
  // Without the check the same words decode.
  pos = 4;
  EXPECT_TRUE(ExtractWord(w.data(), pos, Last(w), v));
  EXPECT_EQ(v, 0xBEEFu);
}

TEST(RawWordExtractionTest, EncoderStreamAccumulatesHalfCounts) {
  // A = 100, B = 103 (1 count and a half), then 5, 5, 4: the first 5
  // completes the half count.
  std::vector<std::int32_t> w;
  for (std::uint32_t v : {100u, 103u, 5u, 5u, 4u}) PutValue(w, v);
  w.insert(w.end(), {0, 0});
  TraceCapture trace;
  std::int32_t points[8] = {};
  std::uint32_t first = 0;
  ASSERT_EQ(ExtractEncoder(w.data(), static_cast<std::int32_t>(w.size()), points, 8, first), 4);
  EXPECT_EQ(first, 100u);
  EXPECT_EQ(std::vector<std::int32_t>(points, points + 4), (std::vector<std::int32_t>{1, 4, 6, 8}));
  EXPECT_EQ(trace.Text(), "ExtractEncoder(): Pts = 4, Carry Bits = 2, Carries = 1\n");

  // The capacity bounds the points.
  trace.Clear();
  std::int32_t two[3] = {-1, -1, -1};
  ASSERT_EQ(ExtractEncoder(w.data(), static_cast<std::int32_t>(w.size()), two, 2, first), 2);
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 4);
  EXPECT_EQ(two[2], -1);
  EXPECT_EQ(trace.Text(), "ExtractEncoder(): Pts = 2, Carry Bits = 1, Carries = 1\n");

  // No room at all: the first point is not written.
  std::int32_t none = -1;
  EXPECT_EQ(ExtractEncoder(w.data(), static_cast<std::int32_t>(w.size()), &none, 0, first), 0);
  EXPECT_EQ(none, -1);
  EXPECT_EQ(first, 100u);
}

TEST(RawWordExtractionTest, EncoderOfShortOrEmptyStream) {
  TraceCapture trace;
  std::int32_t points[4] = {-1, -1, -1, -1};
  std::uint32_t first = 77;
  EXPECT_EQ(ExtractEncoder(nullptr, 0, points, 4, first), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(trace.Text(), "ExtractEncoder(): Pts = 0, Carry Bits = 0, Carries = 0\n");

  std::vector<std::int32_t> one;
  PutValue(one, 100);
  one.insert(one.end(), 20, 0);  // a single value and words without markers
  first = 77;
  EXPECT_EQ(ExtractEncoder(one.data(), static_cast<std::int32_t>(one.size()), points, 4, first), 0);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(points[0], -1);

  EXPECT_EQ(ExtractEncoder(one.data(), std::numeric_limits<std::int32_t>::min(), points, 4, first), 0);
  EXPECT_EQ(ExtractEncoder(nullptr, 10, points, 4, first), -1);
  EXPECT_EQ(ExtractEncoder(one.data(), 10, nullptr, 4, first), -1);
}

TEST(RawWordExtractionTest, ChannelSamplesSignExtendAndAlternate) {
  // Laser at word 0, IR at word 1.
  const std::vector<std::int32_t> w = {Word(-1, 0x58), Word(8388607, 0x08), Word(-8388608, 0),
                                       Word(0, 0xFF),  Word(12345, 0x11),   Word(-2, 0x08),
                                       Word(99, 0)};
  std::int32_t s[8];
  double d[8];
  std::int32_t zeros = -1;
  ASSERT_EQ(ExtractChannel(w.data(), 7, 0, s, d, 8, &zeros), 3);
  EXPECT_EQ(std::vector<std::int32_t>(s, s + 3), (std::vector<std::int32_t>{-1, -8388608, 12345}));
  EXPECT_EQ(zeros, 0);
  EXPECT_EQ(d[1], -8388608.0);
  ASSERT_EQ(ExtractChannel(w.data(), 7, 1, s, nullptr, 8, &zeros), 3);
  EXPECT_EQ(std::vector<std::int32_t>(s, s + 3), (std::vector<std::int32_t>{8388607, 0, -2}));
  EXPECT_EQ(zeros, 1);

  struct Case {
    std::int32_t count, pos, capacity, want;
  } cases[] = {
      {7, 0, 2, 2},    // capacity
      {7, 5, 8, 1},    // only word 5 lies in the block
      {7, 6, 8, 1},    // word 6 is the last
      {7, 7, 8, 0},    // position past the block
      {6, 2, 8, 2},    // words 2 and 4; 6 would be past
      {0, 0, 8, 0},    // empty block
      {-5, 0, 8, 0},   // negative count
      {7, -1, 8, -1},  // negative position
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractChannel(w.data(), c.count, c.pos, s, nullptr, c.capacity), c.want)
        << c.count << "/" << c.pos << "/" << c.capacity;
  }
  EXPECT_EQ(ExtractChannel(w.data(), 7, 0, nullptr, nullptr, 8), -1);
}

TEST(RawWordExtractionTest, ZeroBuffers) {
  // Every word below 0x100 gives a zero sample.
  std::vector<std::int32_t> w(100);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::int32_t>(i * 37 % 256);
  std::vector<std::int32_t> s(50, -1);
  std::int32_t zeros = -1;
  ASSERT_EQ(ExtractChannel(w.data(), 100, 1, s.data(), nullptr, 50, &zeros), 50);
  EXPECT_EQ(zeros, 50);
  for (std::int32_t v : s) ASSERT_EQ(v, 0);
  // No words: no samples, no points.
  EXPECT_EQ(ExtractChannel(nullptr, 0, 1, nullptr, nullptr, 0, &zeros), 0);
  EXPECT_EQ(zeros, 0);
  std::uint32_t first = 1;
  EXPECT_EQ(ExtractEncoder(w.data(), 0, s.data(), 50, first), 0);
  EXPECT_EQ(first, 0u);
}

// Arbitrary words: nothing past the block is read (an exact-size heap block
// makes the address sanitizer catch an overrun; the guard words after a
// copy must not change any result), and the results stay within bounds.
TEST(RawWordExtractionTest, ArbitraryWordsNeverReadPastTheBlock) {
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    const std::int32_t n = static_cast<std::int32_t>(rng() % 64);
    const bool markerRich = round % 2 == 0;
    std::unique_ptr<std::int32_t[]> exact(new std::int32_t[static_cast<std::size_t>(n) + (n == 0 ? 1 : 0)]);
    std::vector<std::int32_t> guarded(static_cast<std::size_t>(n) + 8,
                                      static_cast<std::int32_t>(0xFFFFFFF8u));
    for (std::int32_t i = 0; i < n; ++i) {
      std::uint32_t v = static_cast<std::uint32_t>(rng());
      if (markerRich) v |= 0x08u;
      exact[i] = guarded[i] = static_cast<std::int32_t>(v);
    }
    const std::int32_t* blocks[2] = {exact.get(), guarded.data()};
    std::int32_t pts[2];
    std::uint32_t firsts[2];
    std::vector<std::int32_t> out[2];
    std::vector<std::uint32_t> values[2];
    std::vector<std::int32_t> samples[2];
    const std::int32_t channel = static_cast<std::int32_t>(rng() % 3);
    for (int b = 0; b < 2; ++b) {
      out[b].assign(64, 0);
      pts[b] = ExtractEncoder(blocks[b], n, out[b].data(), 64, firsts[b]);
      ASSERT_GE(pts[b], 0);
      ASSERT_LE(pts[b], n / 4);
      std::int32_t pos = 0;
      std::uint32_t v = 0;
      while (ExtractWord(blocks[b], pos, n - 1, v)) {
        values[b].push_back(v);
        ASSERT_LE(pos, n - 2);
      }
      samples[b].assign(64, 0);
      const std::int32_t got = ExtractChannel(blocks[b], n, channel, samples[b].data(), nullptr, 64);
      ASSERT_GE(got, 0);
      ASSERT_LE(got, n / 2);
      samples[b].resize(static_cast<std::size_t>(got));
    }
    EXPECT_EQ(pts[0], pts[1]);
    EXPECT_EQ(firsts[0], firsts[1]);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(values[0], values[1]);
    EXPECT_EQ(samples[0], samples[1]);
  }
}

// Both channels in one pass give what each channel's own extraction gives,
// for every length around the four-pair rounds, either channel order and
// samples of every magnitude up to the 24-bit extremes.
TEST(RawWordExtractionTest, ChannelPairMatchesSingleChannels) {
  std::mt19937 rng(5);
  for (std::int32_t count = 0; count <= 41; ++count) {
    for (std::int32_t laserPos : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "count " << count << " laser at " << laserPos);
      std::vector<std::int32_t> w(static_cast<std::size_t>(count));
      for (std::int32_t& x : w) x = static_cast<std::int32_t>(rng());
      if (count > 5) w[5] = static_cast<std::int32_t>(0x80000000u);  // -2^23 as a sample
      const std::size_t half = static_cast<std::size_t>(count / 2);
      std::vector<std::int32_t> laser(half + 1, 7);
      std::vector<std::int32_t> ir(half + 1, 7);
      std::vector<double> irD(half + 1, 7.0);
      const std::int32_t best = ExtractPair(w.data(), count, laserPos, laser.data(), ir.data(), irD.data());
      std::vector<std::int32_t> wantLaser(half + 1, 7);
      std::vector<std::int32_t> wantIr(half + 1, 7);
      std::vector<double> wantIrD(half + 1, 7.0);
      ASSERT_EQ(ExtractChannel(w.data(), count, laserPos, wantLaser.data(), nullptr,
                               static_cast<std::int32_t>(half)),
                static_cast<std::int32_t>(half));
      ASSERT_EQ(ExtractChannel(w.data(), count, 1 - laserPos, wantIr.data(), wantIrD.data(),
                               static_cast<std::int32_t>(half)),
                static_cast<std::int32_t>(half));
      EXPECT_EQ(laser, wantLaser);
      EXPECT_EQ(ir, wantIr);
      EXPECT_EQ(irD, wantIrD);
      std::int32_t wantBest = -1;
      for (std::size_t i = 0; i < half; ++i) wantBest = std::max(wantBest, std::abs(wantIr[i]));
      EXPECT_EQ(best, wantBest);
    }
  }
}

// Every vector path unpacks what the portable code unpacks: valid-bit masks,
// single channels (with and without doubles, zero counts, capacities and
// channel positions that cut the channel short) and channel pairs, for block
// lengths on and around the vector widths and the 64-word windows. The
// blocks are allocated to their exact length, so a sanitizer build sees any
// read past them.
TEST(RawWordExtractionTest, EveryVectorPathUnpacksTheSameWords) {
  std::mt19937 rng(17);
  std::vector<std::int32_t> counts;
  for (std::int32_t c = 0; c <= 80; ++c) counts.push_back(c);
  for (std::int32_t c : {127, 128, 129, 4095, 4096, 4097, 5003}) counts.push_back(c);
  for (const std::int32_t count : counts) {
    std::vector<std::int32_t> w(static_cast<std::size_t>(count));
    for (std::int32_t& x : w) x = static_cast<std::int32_t>(rng());
    // Zero samples and the 24-bit extremes among them.
    for (std::size_t i = 0; i < w.size(); i += 7) w[i] &= 0xFF;
    if (count > 9) w[9] = static_cast<std::int32_t>(0x80000000u);
    const std::size_t windows = static_cast<std::size_t>((count + 63) / 64);
    std::vector<std::uint64_t> plainMasks(windows + 1, 0xA5A5u);
    ValidMasks(w.data(), count, plainMasks.data(), VectorPath::kPlain);
    for (const VectorPath path : {VectorPath::kSse2, VectorPath::kAvx2}) {
      SCOPED_TRACE(testing::Message() << "count " << count << " path " << CpuFeatures::PathName(path));
      std::vector<std::uint64_t> masks(windows + 1, 0xA5A5u);
      ValidMasks(w.data(), count, masks.data(), path);
      EXPECT_EQ(masks, plainMasks);
      for (const std::int32_t channel : {0, 1, 2, 5}) {
        for (const std::int32_t capacity : {count / 2, count / 3, 13}) {
          for (const int form : {0, 1, 2}) {
            // Samples alone, with the zero count, with doubles and the count.
            const bool withDouble = form == 2;
            const bool withZeros = form != 0;
            const std::size_t room = static_cast<std::size_t>(std::max(capacity, 0)) + 2;
            std::vector<std::int32_t> s[2] = {std::vector<std::int32_t>(room, 3),
                                              std::vector<std::int32_t>(room, 3)};
            std::vector<double> d[2] = {std::vector<double>(room, 3.0), std::vector<double>(room, 3.0)};
            std::int32_t zeros[2] = {-1, -1};
            std::int32_t made[2];
            for (int k = 0; k < 2; ++k) {
              made[k] = ExtractChannel(w.data(), count, channel, s[k].data(),
                                       withDouble ? d[k].data() : nullptr, capacity,
                                       withZeros ? &zeros[k] : nullptr, k == 0 ? VectorPath::kPlain : path);
            }
            EXPECT_EQ(made[0], made[1]) << "channel " << channel << " capacity " << capacity;
            EXPECT_EQ(zeros[0], zeros[1]);
            EXPECT_EQ(s[0], s[1]);
            EXPECT_EQ(d[0], d[1]);
          }
        }
      }
      for (const std::int32_t laserPos : {0, 1}) {
        const std::size_t half = static_cast<std::size_t>(count / 2) + 1;
        std::vector<std::int32_t> l[2] = {std::vector<std::int32_t>(half, 3),
                                          std::vector<std::int32_t>(half, 3)};
        std::vector<std::int32_t> r[2] = {std::vector<std::int32_t>(half, 3),
                                          std::vector<std::int32_t>(half, 3)};
        std::vector<double> rd[2] = {std::vector<double>(half, 3.0), std::vector<double>(half, 3.0)};
        std::int32_t best[2];
        for (int k = 0; k < 2; ++k) {
          best[k] = ExtractPair(w.data(), count, laserPos, l[k].data(), r[k].data(), rd[k].data(),
                                k == 0 ? VectorPath::kPlain : path);
        }
        EXPECT_EQ(best[0], best[1]) << "laser at " << laserPos;
        EXPECT_EQ(l[0], l[1]);
        EXPECT_EQ(r[0], r[1]);
        EXPECT_EQ(rd[0], rd[1]);
      }
    }
  }
}

}  // namespace
