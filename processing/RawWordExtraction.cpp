#include "RawWordExtraction.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "TraceOut.h"

namespace nalto {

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

std::uint64_t ValidBits(const std::int32_t* w, std::int32_t n) {
  std::uint64_t mask = 0;
  std::int32_t k = 0;
#if defined(__SSE2__)
  // Bit 3 shifted into the sign bit; the lanes packed down to bytes with
  // signed saturation keep it, and one movemask takes sixteen words.
  const auto four = [&](std::int32_t at) {
    return _mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + at)), 28);
  };
  for (; k + 16 <= n; k += 16) {
    const __m128i bytes =
        _mm_packs_epi16(_mm_packs_epi32(four(k), four(k + 4)), _mm_packs_epi32(four(k + 8), four(k + 12)));
    mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(bytes))) << k;
  }
#endif
  for (; k < n; ++k) mask |= static_cast<std::uint64_t>((static_cast<std::uint32_t>(w[k]) & kValidBit) >> 3) << k;
  return mask;
}

void ReportInvalidData(std::int32_t scanCounter, std::int32_t& lastReportedScan) {
  if (lastReportedScan != scanCounter) {
    TraceOut("Error: Found Laser Timestamp data without Valid bit set\n");
    lastReportedScan = scanCounter;
  }
}

bool ExtractWord(const std::int32_t* words, std::int32_t& pos, std::int32_t last, std::uint32_t& value) {
  bool dataValid = false;
  return ReadValue(words, pos, last, value, dataValid);
}

bool ExtractWordValid(const std::int32_t* words, std::int32_t& pos, std::int32_t last, std::uint32_t& value,
                      std::int32_t scanCounter, std::int32_t& lastReportedScan) {
  bool dataValid = false;
  if (!ReadValue(words, pos, last, value, dataValid)) return false;
  if (dataValid) return true;
  ReportInvalidData(scanCounter, lastReportedScan);
  return false;
}

std::int32_t ExtractEncoder(const std::int32_t* words, std::int32_t count, std::int32_t* points,
                            std::int32_t capacity, std::uint32_t& firstValue) {
  if ((words == nullptr && count > 0) || (points == nullptr && capacity > 0)) return -1;
  count = std::max<std::int32_t>(count, 0);
  const std::int32_t maxPts = std::max<std::int32_t>(0, std::min<std::int32_t>(capacity, count / 4));
  const std::int32_t last = count - 1;
  std::int32_t pts = 0;
  std::int32_t seen = 0;
  std::uint32_t first = 0;
  std::uint32_t sum = 0;
  std::uint32_t half = 0;
  std::int32_t carryBits = 0;
  std::int32_t carries = 0;
  firstValue = 0;
  ForEachValue(words, 0, last, [&](std::uint32_t g, bool) {
    if (seen < 2) {
      if (seen++ == 0) {
        first = g;
        return true;
      }
      firstValue = first;
      const std::uint32_t d = g - first;
      half = d & 1u;
      sum = d >> 1;
      // The first point needs room like every other; without it the stream
      // yields no points (but still its first value).
      if (maxPts > 0) {
        points[0] = static_cast<std::int32_t>(sum);
        pts = 1;
      }
      return pts < maxPts;
    }
    // An odd half completes the one pending, or is left pending itself.
    const std::uint32_t odd = g & 1u;
    const std::uint32_t carry = odd & half;
    carryBits += static_cast<std::int32_t>(odd);
    carries += static_cast<std::int32_t>(carry);
    half ^= odd;
    sum += (g >> 1) + carry;
    points[pts++] = static_cast<std::int32_t>(sum);
    return pts < maxPts;
  });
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

std::int32_t ExtractPair(const std::int32_t* words, std::int32_t count, std::int32_t laserPos, std::int32_t* laser,
                         std::int32_t* ir, double* irDouble) {
  const std::int32_t n = count > 0 ? count / 2 : 0;
  const std::int32_t irPos = 1 - laserPos;
  std::int32_t best = -1;
  std::int32_t i = 0;
#if defined(__SSE2__)
  // Four pairs per round: the even and the odd words of eight gathered
  // by a shuffle (which moves the bits unchanged), shifted arithmetically.
  // Magnitudes of 24-bit samples cannot overflow.
  __m128i best4 = _mm_set1_epi32(-1);
  for (; i + 4 <= n; i += 4) {
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 2 * i)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 2 * i + 4)));
    const __m128i even = _mm_srai_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), 8);
    const __m128i odd = _mm_srai_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), 8);
    const __m128i l = laserPos == 0 ? even : odd;
    const __m128i r = laserPos == 0 ? odd : even;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(laser + i), l);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ir + i), r);
    _mm_storeu_pd(irDouble + i, _mm_cvtepi32_pd(r));
    _mm_storeu_pd(irDouble + i + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(r, _MM_SHUFFLE(3, 2, 3, 2))));
    const __m128i sign = _mm_srai_epi32(r, 31);
    const __m128i mag = _mm_sub_epi32(_mm_xor_si128(r, sign), sign);
    const __m128i gt = _mm_cmpgt_epi32(mag, best4);
    best4 = _mm_or_si128(_mm_and_si128(gt, mag), _mm_andnot_si128(gt, best4));
  }
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), best4);
  for (const std::int32_t v : lanes) best = std::max(best, v);
#endif
  for (; i < n; ++i) {
    const std::int32_t l = words[2 * static_cast<std::int64_t>(i) + laserPos] >> 8;
    const std::int32_t r = words[2 * static_cast<std::int64_t>(i) + irPos] >> 8;
    laser[i] = l;
    ir[i] = r;
    irDouble[i] = static_cast<double>(r);
    best = std::max(best, r < 0 ? -r : r);
  }
  return best;
}

}  // namespace RawWordExtraction

}  // namespace nalto
