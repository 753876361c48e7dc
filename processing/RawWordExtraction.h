#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>

#include <nalto/CpuFeatures.h>

namespace nalto {

// Unpacking of raw hardware words. Each 32-bit word holds
//   bits 31-8  a signed 24-bit sample (arithmetic shift right by 8),
//   bits 7-4   a side-channel nibble,
//   bit 3      the side-channel valid bit (set on a value's marker word),
//   bits 2-0   nothing.
// IR and laser samples alternate word by word. A 16-bit side-channel value is
// the nibbles of a marker word (the first word with bit 3 set) and of the
// three words after it, most significant first.
//
// Every function reads only words[0 .. count-1] (or up to the given last
// index), whatever the words contain.
namespace RawWordExtraction {

// The valid bits of w[0 .. n-1] (n >= 0) in windows of 64 words: masks[k]
// holds bit j for word 64k + j, for the (n + 63) / 64 windows (the last one
// of n % 64 words when n is no multiple of 64). `path` picks the
// instructions; every path gives the same masks.
void ValidMasks(const std::int32_t* w, std::int32_t n, std::uint64_t* masks,
                VectorPath path = CpuFeatures::Fastest());

// Hands the side-channel values of words[from .. last-1] to
// visit(value, dataValid) in order, the values repeated ExtractWord calls
// from pos = from (>= 0) give, until visit returns false or no value is
// left; dataValid tells whether the three data words all carry the valid
// bit. The markers of 64 words are taken from their valid bits at once and
// visited in turn: the gaps between values vary from value to value, and a
// search that stops on each marker mispredicts on nearly every one. The
// valid bits are found for 64 windows at a time, before their values are
// visited.
template <class Visit>
void ForEachValue(const std::int32_t* words, std::int32_t from, std::int32_t last, Visit&& visit) {
  if (words == nullptr || from < 0) return;
  constexpr std::int32_t kChunkWindows = 64;
  constexpr std::int32_t kChunkWords = 64 * kChunkWindows;
  std::uint64_t masks[kChunkWindows];
  const VectorPath path = CpuFeatures::Fastest();
  // Words at the start of a window that the last value of the window
  // before took as data (0 to 3).
  std::int32_t taken = 0;
  for (std::int32_t chunk = from; chunk < last; chunk += kChunkWords) {
    // A chunk short of a whole one is the last: its last window ends the
    // walk, so the step to the next chunk never passes last.
    const std::int32_t span = last - chunk < kChunkWords ? last - chunk : kChunkWords;
    ValidMasks(words + chunk, span, masks, path);
    for (std::int32_t k = 0; 64 * k < span; ++k) {
      const std::int32_t base = chunk + 64 * k;
      const bool lastWindow = last - base <= 64;
      std::uint64_t m = masks[k] & (~std::uint64_t{0} << taken);
      taken = 0;
      while (m != 0) {
        const std::int32_t bit = std::countr_zero(m);
        const std::int32_t p = base + bit + 1;
        if (static_cast<std::int64_t>(p) + 4 > last) return;
        const std::uint32_t marker = static_cast<std::uint32_t>(words[p - 1]);
        const std::uint32_t b0 = static_cast<std::uint32_t>(words[p]);
        const std::uint32_t b1 = static_cast<std::uint32_t>(words[p + 1]);
        const std::uint32_t b2 = static_cast<std::uint32_t>(words[p + 2]);
        const std::uint32_t value =
            (marker & 0xF0u) << 8 | (b0 & 0xF0u) << 4 | (b1 & 0xF0u) | (b2 & 0xFFu) >> 4;
        if (!visit(value, (b0 & b1 & b2 & 0x08u) != 0)) return;
        // The next search starts after the data words, which may reach into
        // the next window (two shifts: bit + 4 may exceed 63).
        m &= (~std::uint64_t{0} << bit) << 4;
        taken = bit > 60 ? bit - 60 : 0;
      }
      if (lastWindow) return;
    }
  }
}

// Reads the next side-channel value at or after word pos; last is the index
// of the last word of the block (count - 1). Words at indices >= last are
// never read. On success pos is left on the word after the value and true is
// returned. Fails when no marker is found before last or when fewer than five
// words lie from the marker's successor through last; pos then stays where
// the marker search ended. A null words pointer or a negative pos fails
// without reading.
bool ExtractWord(const std::int32_t* words, std::int32_t& pos, std::int32_t last, std::uint32_t& value);

// The same, and the three data words must carry the valid bit as well. When
// one does not, the value is still stored and advanced over, the call fails,
// and "Error: Found Laser Timestamp data without Valid bit set\n" is traced
// unless it was already traced for this scan (lastReportedScan holds the
// scan counter last reported and is updated).
bool ExtractWordValid(const std::int32_t* words, std::int32_t& pos, std::int32_t last, std::uint32_t& value,
                      std::int32_t scanCounter, std::int32_t& lastReportedScan);

// Traces "Error: Found Laser Timestamp data without Valid bit set\n" unless
// it was traced for this scan counter already (lastReportedScan holds the
// scan counter last reported and is updated).
void ReportInvalidData(std::int32_t scanCounter, std::int32_t& lastReportedScan);

// Decodes the encoder stream of count words from word 0 into cumulative
// positions: at most min(capacity, count/4) points. The first two values give
// the first point (their difference, in half counts); every further value g
// adds g/2 whole counts, two odd half counts making one more count. Traces
// "ExtractEncoder(): Pts = %d, Carry Bits = %d, Carries = %d\n". Returns the
// number of points, and firstValue gets the stream's first value (0 when the
// stream holds fewer than two values). Returns -1, reading nothing, when
// words is null with count > 0 or points is null with capacity > 0.
std::int32_t ExtractEncoder(const std::int32_t* words, std::int32_t count, std::int32_t* points,
                            std::int32_t capacity, std::uint32_t& firstValue);

// Samples of the channel whose first word is channelPos: sample i is
// words[channelPos + 2i] >> 8, for i below count/2, below capacity and while
// the word lies inside the block. Writes them to samples and, when asDouble
// is not null, to asDouble as well; zeroCount (optional) gets the number of
// samples that are 0. Returns the number of samples written, or -1 (writing
// nothing) for a negative channel position or a null pointer where samples
// are due. `path` picks the instructions; every path gives the same
// samples.
std::int32_t ExtractChannel(const std::int32_t* words, std::int32_t count, std::int32_t channelPos,
                            std::int32_t* samples, double* asDouble, std::int32_t capacity,
                            std::int32_t* zeroCount = nullptr, VectorPath path = CpuFeatures::Fastest());

// Both channels of a block whose channels lie at word positions 0 and 1:
// for i below count / 2, the laser sample words[2i + laserPos] >> 8 to
// laser and the IR sample words[2i + (1 - laserPos)] >> 8 to ir and, as a
// double, to irDouble, in one pass over the words; each array must hold
// count / 2 samples. These are the samples ExtractChannel gives for each
// channel. Returns the largest magnitude of an IR sample, -1 when there is
// none. laserPos is 0 or 1; `path` as for ExtractChannel.
std::int32_t ExtractPair(const std::int32_t* words, std::int32_t count, std::int32_t laserPos,
                         std::int32_t* laser, std::int32_t* ir, double* irDouble,
                         VectorPath path = CpuFeatures::Fastest());

}  // namespace RawWordExtraction

}  // namespace nalto
