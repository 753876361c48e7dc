#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "LaserCrossings.h"
#include "RawWordExtraction.h"

using namespace nalto;

namespace {

// The marker search on every combination of leading non-marker words and
// block end: the block is allocated exactly up to (not including) `last`,
// so a read of words[last] or beyond is caught by the address sanitizer.
TEST(RawWordMarkerSearchTest, EveryMarkerPositionAndBlockEnd) {
  for (std::int32_t gap = 0; gap <= 13; ++gap) {
    for (std::int32_t last = 0; last <= gap + 8; ++last) {
      std::unique_ptr<std::int32_t[]> words(new std::int32_t[last > 0 ? last : 1]);
      for (std::int32_t i = 0; i < last; ++i) words[i] = static_cast<std::int32_t>(0xA5A5A5F7u + i * 0x100u);
      // Marker with nibble 0xC, then data nibbles 0x3, 0x9, 0x6.
      const std::uint32_t low[4] = {0xC8, 0x38, 0x98, 0x68};
      for (std::int32_t j = 0; j < 4 && gap + j < last; ++j)
        words[gap + j] = static_cast<std::int32_t>(0x1234500u | low[j]);

      std::int32_t pos = 0;
      std::uint32_t v = 0xDEAD;
      const bool ok = RawWordExtraction::ExtractWord(words.get(), pos, last, v);
      const bool room = gap + 5 <= last;  // marker, three data words, one more word
      ASSERT_EQ(ok, room) << "gap " << gap << " last " << last;
      if (room) {
        EXPECT_EQ(v, 0xC396u) << "gap " << gap << " last " << last;
        EXPECT_EQ(pos, gap + 4) << "gap " << gap << " last " << last;
      } else {
        EXPECT_EQ(v, 0xDEADu);
        EXPECT_EQ(pos, gap < last ? gap + 1 : last) << "gap " << gap << " last " << last;
      }
    }
  }
}

// A side-channel value as read word by word: the marker search from pos,
// then the three data words.
struct RefValue {
  std::uint32_t value;
  bool valid;
};

std::vector<RefValue> ReadWordByWord(const std::vector<std::int32_t>& w) {
  std::vector<RefValue> out;
  const std::int32_t last = static_cast<std::int32_t>(w.size()) - 1;
  std::int32_t pos = 0;
  for (;;) {
    std::int32_t m = pos;
    while (m < last && (w[m] & 0x08) == 0) ++m;
    if (m >= last || m + 5 > last) break;
    const auto nib = [&](std::int32_t i) { return (static_cast<std::uint32_t>(w[i]) >> 4) & 0xFu; };
    out.push_back({nib(m) << 12 | nib(m + 1) << 8 | nib(m + 2) << 4 | nib(m + 3),
                   (w[m + 1] & w[m + 2] & w[m + 3] & 0x08) != 0});
    pos = m + 4;
  }
  return out;
}

// Blocks whose values lie at every kind of distance: back to back (the
// next marker right where the search starts), after gaps of up to 70 words
// (across one or two 64-word windows), straddling window ends, with data
// words that lack the valid bit or carry it where no value is, and ending
// anywhere near the block end.
std::vector<std::vector<std::int32_t>> ValueBlocks() {
  std::mt19937 rng(2024);
  std::vector<std::vector<std::int32_t>> blocks;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::int32_t> w;
    const std::size_t target = round < 300 ? rng() % 300 : 1000 + rng() % 3000;
    const int style = round % 4;
    while (w.size() < target) {
      const std::uint32_t gap = style == 0   ? 0
                                : style == 1 ? rng() % 4
                                : style == 2 ? rng() % 71
                                             : 6 + 2 * (rng() % 2);
      for (std::uint32_t g = 0; g < gap; ++g) {
        const std::uint32_t low = (rng() & 0xF7u) | (rng() % 97 == 0 ? 0x08u : 0u);
        w.push_back(static_cast<std::int32_t>(rng() << 8 | low));
      }
      const std::uint32_t v = rng() & 0xFFFFu;
      const bool valid = rng() % 50 != 0;
      for (int k = 0; k < 4; ++k) {
        const std::uint32_t bit = (k == 0 || valid) ? 0x08u : 0u;
        w.push_back(
            static_cast<std::int32_t>(rng() << 8 | ((v >> (12 - 4 * k)) & 0xFu) << 4 | bit | (rng() & 7u)));
      }
    }
    w.resize(target);
    blocks.push_back(std::move(w));
  }
  return blocks;
}

TEST(RawWordMarkerSearchTest, StreamsReadAsWordByWord) {
  for (const std::vector<std::int32_t>& w : ValueBlocks()) {
    SCOPED_TRACE(w.size());
    const std::int32_t count = static_cast<std::int32_t>(w.size());
    const std::vector<RefValue> ref = ReadWordByWord(w);

    // One value at a time.
    std::vector<std::uint32_t> single;
    std::int32_t pos = 0;
    std::uint32_t v = 0;
    while (RawWordExtraction::ExtractWord(w.data(), pos, count - 1, v)) single.push_back(v);
    ASSERT_EQ(single.size(), ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(single[i], ref[i].value) << i;

    // The encoder stream: the first two values give the first point, every
    // further value adds its half counts.
    const std::int32_t maxPts = count / 4;
    std::vector<std::int32_t> want;
    std::uint32_t wantFirst = 0;
    if (ref.size() >= 2) {
      wantFirst = ref[0].value;
      const std::uint32_t d = ref[1].value - ref[0].value;
      std::uint32_t sum = d >> 1;
      bool half = (d & 1u) != 0;
      if (maxPts > 0) want.push_back(static_cast<std::int32_t>(sum));
      for (std::size_t i = 2; i < ref.size() && static_cast<std::int32_t>(want.size()) < maxPts; ++i) {
        const std::uint32_t g = ref[i].value;
        sum += g >> 1;
        if (g & 1u) {
          if (half) ++sum;
          half = !half;
        }
        want.push_back(static_cast<std::int32_t>(sum));
      }
    }
    std::vector<std::int32_t> pts(static_cast<std::size_t>(maxPts) + 1, -1);
    std::uint32_t first = 0xDEAD;
    const std::int32_t got = RawWordExtraction::ExtractEncoder(w.data(), count, pts.data(), maxPts, first);
    pts.resize(static_cast<std::size_t>(std::max(got, 0)));
    EXPECT_EQ(pts, want);
    EXPECT_EQ(first, wantFirst);

    // The crossing table: every value must be valid.
    std::vector<std::int32_t> entries;
    if (ref.size() >= 2 && ref[0].valid && ref[1].valid) {
      const std::uint32_t d = (ref[1].value - ref[0].value) & 0xFFFFu;
      std::int64_t e = static_cast<std::int64_t>(ref[0].value) + (d >> 1) - 512 + 4923;
      bool half = (d & 1u) != 0;
      entries.push_back(static_cast<std::int32_t>(e));
      for (std::size_t i = 2; i < ref.size() && ref[i].valid; ++i) {
        const std::uint32_t g = ref[i].value;
        e += g >> 1;
        if (g & 1u) {
          if (half) ++e;
          half = !half;
        }
        entries.push_back(static_cast<std::int32_t>(e));
      }
    }
    LaserCrossings lc;
    lc.Decode(w.data(), count, 512, 4923, 0);
    EXPECT_EQ(std::vector<std::int32_t>(lc.Entries(), lc.Entries() + lc.Count()), entries);
  }
}

}  // namespace
