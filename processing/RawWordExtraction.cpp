#include "RawWordExtraction.h"

#include <algorithm>

#include "TraceOut.h"

namespace RawWordExtraction {

namespace {

constexpr std::uint32_t kValidBit = 0x08;

inline std::uint32_t LowByte(std::int32_t word) { return static_cast<std::uint32_t>(word) & 0xFFu; }

// Shared body of both variants; dataValid reports whether the three data
// words all carry the valid bit.
bool ReadValue(const std::int32_t* words, std::int32_t& pos, std::int32_t last, std::uint32_t& value,
               bool& dataValid) {
  if (words == nullptr || pos < 0) return false;
  std::int32_t p = pos;
  std::uint32_t marker = 0;
  if (p < last) {
    // Four words at a time while all four lie before `last` and none is a
    // marker; the marker itself is then found word by word.
    while (last - p >= 4 &&
           ((words[p] | words[p + 1] | words[p + 2] | words[p + 3]) & static_cast<std::int32_t>(kValidBit)) == 0)
      p += 4;
  }
  if (p < last) {
    do {
      marker = LowByte(words[p]);
      ++p;
    } while ((marker & kValidBit) == 0 && p < last);
  }
  pos = p;
  if (static_cast<std::int64_t>(p) + 4 > last) return false;
  const std::uint32_t b0 = LowByte(words[p]);
  const std::uint32_t b1 = LowByte(words[p + 1]);
  const std::uint32_t b2 = LowByte(words[p + 2]);
  pos = p + 3;
  value = (marker & 0xF0u) << 8 | (b0 & 0xF0u) << 4 | (b1 & 0xF0u) | (b2 >> 4);
  dataValid = (b0 & b1 & b2 & kValidBit) != 0;
  return true;
}

}  // namespace

bool ExtractWord(const std::int32_t* words, std::int32_t& pos, std::int32_t last, std::uint32_t& value) {
  bool dataValid = false;
  return ReadValue(words, pos, last, value, dataValid);
}

bool ExtractWordValid(const std::int32_t* words, std::int32_t& pos, std::int32_t last, std::uint32_t& value,
                      std::int32_t scanCounter, std::int32_t& lastReportedScan) {
  bool dataValid = false;
  if (!ReadValue(words, pos, last, value, dataValid)) return false;
  if (dataValid) return true;
  if (lastReportedScan != scanCounter) {
    TraceOut("Error: Found Laser Timestamp data without Valid bit set\n");
    lastReportedScan = scanCounter;
  }
  return false;
}

std::int32_t ExtractEncoder(const std::int32_t* words, std::int32_t count, std::int32_t* points,
                            std::int32_t capacity, std::uint32_t& firstValue) {
  if ((words == nullptr && count > 0) || (points == nullptr && capacity > 0)) return -1;
  count = std::max<std::int32_t>(count, 0);
  const std::int32_t maxPts = std::max<std::int32_t>(0, std::min<std::int32_t>(capacity, count / 4));
  const std::int32_t last = count - 1;
  std::int32_t pos = 0;
  std::int32_t pts = 0;
  std::uint32_t sum = 0;
  bool half = false;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  firstValue = 0;
  if (ExtractWord(words, pos, last, a) && ExtractWord(words, pos, last, b)) {
    firstValue = a;
    const std::uint32_t d = b - a;
    half = (d & 1u) != 0;
    sum = d >> 1;
    // The first point needs room like every other; without it the stream
    // yields no points (but still its first value).
    if (maxPts > 0) {
      points[0] = static_cast<std::int32_t>(sum);
      pts = 1;
    }
  }
  std::int32_t carryBits = 0;
  std::int32_t carries = 0;
  std::uint32_t g = 0;
  while (pts < maxPts && ExtractWord(words, pos, last, g)) {
    std::uint32_t h = g >> 1;
    if ((g & 1u) != 0) {
      ++carryBits;
      if (half) {
        h += 1;
        half = false;
        ++carries;
      } else {
        half = true;
      }
    }
    sum += h;
    points[pts++] = static_cast<std::int32_t>(sum);
  }
  TraceOut("ExtractEncoder(): Pts = %d, Carry Bits = %d, Carries = %d\n", pts, carryBits, carries);
  return pts;
}

std::int32_t ExtractChannel(const std::int32_t* words, std::int32_t count, std::int32_t channelPos,
                            std::int32_t* samples, double* asDouble, std::int32_t capacity,
                            std::int32_t* zeroCount) {
  if (zeroCount != nullptr) *zeroCount = 0;
  if (channelPos < 0) return -1;
  std::int32_t n = std::min(count / 2, capacity);
  // Samples whose word would lie past the block are not taken.
  const std::int64_t inBlock = channelPos < count ? (static_cast<std::int64_t>(count) - channelPos + 1) / 2 : 0;
  n = static_cast<std::int32_t>(std::min<std::int64_t>(n, inBlock));
  if (n <= 0) return 0;
  if (words == nullptr || samples == nullptr) return -1;
  std::int32_t zeros = 0;
  const std::int32_t* w = words + channelPos;
  // One pass over the words for both forms.
  if (asDouble != nullptr) {
    for (std::int32_t i = 0; i < n; ++i) {
      const std::int32_t v = w[2 * static_cast<std::int64_t>(i)] >> 8;
      samples[i] = v;
      asDouble[i] = static_cast<double>(v);
      zeros += v == 0 ? 1 : 0;
    }
  } else {
    for (std::int32_t i = 0; i < n; ++i) {
      const std::int32_t v = w[2 * static_cast<std::int64_t>(i)] >> 8;
      samples[i] = v;
      zeros += v == 0 ? 1 : 0;
    }
  }
  if (zeroCount != nullptr) *zeroCount = zeros;
  return n;
}

}  // namespace RawWordExtraction
