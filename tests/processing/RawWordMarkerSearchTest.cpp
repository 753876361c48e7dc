#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "RawWordExtraction.h"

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
      for (std::int32_t j = 0; j < 4 && gap + j < last; ++j) words[gap + j] = static_cast<std::int32_t>(0x1234500u | low[j]);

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

}  // namespace
