#include "RawWordExtraction.h"

#include <algorithm>

#if NALTO_HAS_SSE2
#include <emmintrin.h>
#endif
#if NALTO_HAS_AVX2_TARGET
#include <immintrin.h>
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

bool UseAvx2([[maybe_unused]] VectorPath path) {
#if NALTO_HAS_AVX2_TARGET
  return path == VectorPath::kAvx2 && CpuFeatures::Supports(VectorPath::kAvx2);
#else
  return false;
#endif
}

bool UseSse2([[maybe_unused]] VectorPath path) {
#if NALTO_HAS_SSE2
  return path != VectorPath::kPlain && CpuFeatures::Supports(VectorPath::kSse2);
#else
  return false;
#endif
}

// The valid bits of w[0 .. n-1] (0 <= n <= 64), bit k for word k.
std::uint64_t ValidBits(const std::int32_t* w, std::int32_t n, [[maybe_unused]] bool sse2) {
  std::uint64_t mask = 0;
  std::int32_t k = 0;
#if NALTO_HAS_SSE2
  if (sse2) {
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
  }
#endif
  for (; k < n; ++k)
    mask |= static_cast<std::uint64_t>((static_cast<std::uint32_t>(w[k]) & kValidBit) >> 3) << k;
  return mask;
}

#if NALTO_HAS_AVX2_TARGET
// Whole windows of 64 words: bit 3 of each word shifted into the sign bit,
// eight words to a movemask. Returns the words done.
__attribute__((target("avx2"))) std::int32_t ValidMasksAvx2(const std::int32_t* w, std::int32_t n,
                                                            std::uint64_t* masks) {
  std::int32_t k = 0;
  for (; k + 64 <= n; k += 64) {
    std::uint64_t m = 0;
    for (std::int32_t q = 0; q < 8; ++q) {
      const __m256i v =
          _mm256_slli_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k + 8 * q)), 28);
      m |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(v))))
           << (8 * q);
    }
    masks[k / 64] = m;
  }
  return k;
}

// The pairs of words[0 .. 2n-1] from pair i on, eight at a time, as
// ExtractPair's loop takes them; returns the largest IR magnitude seen (-1
// for none) and leaves i on the first pair not done. The even and the odd
// words of sixteen are gathered by shuffles that move the bits unchanged.
__attribute__((target("avx2"))) std::int32_t PairAvx2(const std::int32_t* words, std::int32_t n,
                                                      std::int32_t laserPos, std::int32_t* laser,
                                                      std::int32_t* ir, double* irDouble, std::int32_t& i) {
  __m256i best8 = _mm256_set1_epi32(-1);
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 2 * i)));
    const __m256 b =
        _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 2 * i + 8)));
    const __m256i even = _mm256_srai_epi32(
        _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                 _MM_SHUFFLE(3, 1, 2, 0)),
        8);
    const __m256i odd = _mm256_srai_epi32(
        _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))),
                                 _MM_SHUFFLE(3, 1, 2, 0)),
        8);
    const __m256i l = laserPos == 0 ? even : odd;
    const __m256i r = laserPos == 0 ? odd : even;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(laser + i), l);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ir + i), r);
    _mm256_storeu_pd(irDouble + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(r)));
    _mm256_storeu_pd(irDouble + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(r, 1)));
    best8 = _mm256_max_epi32(best8, _mm256_abs_epi32(r));
  }
  alignas(32) std::int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), best8);
  std::int32_t best = -1;
  for (const std::int32_t v : lanes) best = std::max(best, v);
  return best;
}

// Samples w[2i] >> 8 from sample i on, eight at a time while the sixteen
// words they are taken from lie in w[0 .. words-1] and i + 8 <= n; the zeros
// among them are counted into zeros when kZeros is set, and the samples
// stored as doubles too when kDoubles is. Leaves i on the first sample not
// done.
template <bool kDoubles, bool kZeros>
__attribute__((target("avx2"))) void ChannelAvx2(const std::int32_t* w, std::int64_t words, std::int32_t n,
                                                 std::int32_t* samples, double* asDouble, std::int32_t& i,
                                                 std::int32_t& zeros) {
  __m256i zero8 = _mm256_setzero_si256();
  const __m256i none = _mm256_setzero_si256();
  for (; i + 8 <= n && 2 * static_cast<std::int64_t>(i) + 16 <= words; i += 8) {
    const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * i)));
    const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 2 * i + 8)));
    const __m256i v = _mm256_srai_epi32(
        _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                 _MM_SHUFFLE(3, 1, 2, 0)),
        8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + i), v);
    if constexpr (kDoubles) {
      _mm256_storeu_pd(asDouble + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(v)));
      _mm256_storeu_pd(asDouble + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)));
    }
    // Each zero lane's compare mask is -1: subtracting counts it.
    if constexpr (kZeros) zero8 = _mm256_sub_epi32(zero8, _mm256_cmpeq_epi32(v, none));
  }
  if constexpr (kZeros) {
    alignas(32) std::int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), zero8);
    for (const std::int32_t z : lanes) zeros += z;
  }
}
#endif

}  // namespace

void ValidMasks(const std::int32_t* w, std::int32_t n, std::uint64_t* masks, VectorPath path) {
  if (w == nullptr || masks == nullptr || n <= 0) return;
  std::int32_t k = 0;
#if NALTO_HAS_AVX2_TARGET
  if (UseAvx2(path)) k = ValidMasksAvx2(w, n, masks);
#endif
  const bool sse2 = UseSse2(path);
  for (; k < n; k += 64) masks[k / 64] = ValidBits(w + k, n - k < 64 ? n - k : 64, sse2);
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
                            std::int32_t* zeroCount, [[maybe_unused]] VectorPath path) {
  if (zeroCount != nullptr) *zeroCount = 0;
  if (channelPos < 0) return -1;
  std::int32_t n = std::min(count / 2, capacity);
  // Samples whose word would lie past the block are not taken.
  const std::int64_t inBlock =
      channelPos < count ? (static_cast<std::int64_t>(count) - channelPos + 1) / 2 : 0;
  n = static_cast<std::int32_t>(std::min<std::int64_t>(n, inBlock));
  if (n <= 0) return 0;
  if (words == nullptr || samples == nullptr) return -1;
  std::int32_t zeros = 0;
  const std::int32_t* w = words + channelPos;
  std::int32_t i = 0;
#if NALTO_HAS_AVX2_TARGET
  if (UseAvx2(path)) {
    const std::int64_t words = static_cast<std::int64_t>(count) - channelPos;
    if (asDouble != nullptr)
      ChannelAvx2<true, true>(w, words, n, samples, asDouble, i, zeros);
    else if (zeroCount != nullptr)
      ChannelAvx2<false, true>(w, words, n, samples, asDouble, i, zeros);
    else
      ChannelAvx2<false, false>(w, words, n, samples, asDouble, i, zeros);
  }
#endif
  // One pass over the words for both forms.
  if (asDouble != nullptr) {
    for (; i < n; ++i) {
      const std::int32_t v = w[2 * static_cast<std::int64_t>(i)] >> 8;
      samples[i] = v;
      asDouble[i] = static_cast<double>(v);
      zeros += v == 0 ? 1 : 0;
    }
  } else {
    for (; i < n; ++i) {
      const std::int32_t v = w[2 * static_cast<std::int64_t>(i)] >> 8;
      samples[i] = v;
      zeros += v == 0 ? 1 : 0;
    }
  }
  if (zeroCount != nullptr) *zeroCount = zeros;
  return n;
}

std::int32_t ExtractPair(const std::int32_t* words, std::int32_t count, std::int32_t laserPos,
                         std::int32_t* laser, std::int32_t* ir, double* irDouble,
                         [[maybe_unused]] VectorPath path) {
  const std::int32_t n = count > 0 ? count / 2 : 0;
  const std::int32_t irPos = 1 - laserPos;
  std::int32_t best = -1;
  std::int32_t i = 0;
#if NALTO_HAS_AVX2_TARGET
  if (UseAvx2(path)) best = PairAvx2(words, n, laserPos, laser, ir, irDouble, i);
#endif
#if NALTO_HAS_SSE2
  if (UseSse2(path)) {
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
  }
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
