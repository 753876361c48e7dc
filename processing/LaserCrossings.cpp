#include "LaserCrossings.h"

#include <algorithm>
#include <limits>

#if NALTO_HAS_AVX2_TARGET
#include <immintrin.h>
#endif

#include "RawWordExtraction.h"
#include "TraceOut.h"

namespace nalto {

namespace {

#if NALTO_HAS_AVX2_TARGET
// p[0], p[2], ..., p[14].
__attribute__((target("avx2"))) inline __m256i Evens(const std::int32_t* p) {
  const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8)));
  return _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                  _MM_SHUFFLE(3, 1, 2, 0));
}

// Intervals 0 .. 8k-1 of Intervals' loop, eight a round while their entries
// lie below count, into out, their sum (of the 32-bit patterns, as the loop
// forms it: integer sums do not depend on the order) added to sum. Returns
// the intervals done. With step 2 the even and the odd words of sixteen
// entries are gathered by shuffles that move the bits unchanged.
__attribute__((target("avx2"))) std::int32_t IntervalsAvx2(const std::int32_t* c, std::int32_t count,
                                                           std::int32_t first, std::int32_t step,
                                                           std::int32_t want, std::int32_t* out,
                                                           std::uint64_t& sum) {
  __m256i lo = _mm256_setzero_si256();
  __m256i hi = _mm256_setzero_si256();
  std::int32_t k = 0;
  if (step == 1) {
    // Entries k .. k + 8.
    for (; k + 8 <= want && static_cast<std::int64_t>(k) + 9 <= count; k += 8) {
      const __m256i v = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + k + 1)),
                                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + k)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), v);
      lo = _mm256_add_epi64(lo, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)));
      hi = _mm256_add_epi64(hi, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
    }
  } else {
    // Entries first - 2 + 2k .. first + 2k + 15.
    for (; k + 8 <= want && static_cast<std::int64_t>(first) + 2 * k + 16 <= count; k += 8) {
      const std::int32_t* p = c + first - 2 + 2 * k;
      const __m256i v = _mm256_sub_epi32(Evens(p + 2), Evens(p));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), v);
      lo = _mm256_add_epi64(lo, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)));
      hi = _mm256_add_epi64(hi, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
    }
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(lo, hi));
  sum += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  return k;
}
#endif

}  // namespace

std::int32_t LaserCrossings::Decode(const std::int32_t* words, std::int32_t count, std::int32_t phases,
                                    std::int32_t laserOffset, std::int32_t scanCounter) {
  m_nCount = 0;
  if (words == nullptr || count <= 0) return 0;
  // Every value takes a marker and three data words, so a block yields at
  // most count / 4 values and one entry fewer than values.
  const std::size_t room = static_cast<std::size_t>(count / 4) + 1;
  if (m_vEntries.size() < room) m_vEntries.resize(room);

  const std::int32_t last = count - 1;
  const std::int32_t limit =
      static_cast<std::int32_t>(std::min<std::size_t>(room, static_cast<std::size_t>(count)));
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int32_t* entries = m_vEntries.data();
  std::int32_t n = 0;
  std::int32_t seen = 0;
  std::uint32_t first = 0;
  std::int64_t entry = 0;
  std::uint32_t half = 0;
  RawWordExtraction::ForEachValue(words, 0, last, [&](std::uint32_t g, bool dataValid) {
    if (!dataValid) {
      RawWordExtraction::ReportInvalidData(scanCounter, m_nLastReportedScan);
      return false;
    }
    if (seen < 2) {
      if (seen++ == 0) {
        first = g;
        return true;
      }
      const std::uint32_t d = (g - first) & 0xFFFFu;
      entry = static_cast<std::int64_t>(first) + (d >> 1) - phases + laserOffset;
      if (entry < 0 || entry > kMax) return false;
      half = d & 1u;
      entries[0] = static_cast<std::int32_t>(entry);
      n = 1;
      return n < limit;
    }
    // An odd half completes the one pending, or is left pending itself.
    const std::uint32_t odd = g & 1u;
    entry += (g >> 1) + (odd & half);
    half ^= odd;
    if (entry > kMax) return false;
    entries[n++] = static_cast<std::int32_t>(entry);
    return n < limit;
  });
  m_nCount = n;
  return n;
}

double LaserCrossings::Fraction(std::int64_t cb) const {
  std::int32_t i = 0;
  while (i < m_nCount && m_vEntries[static_cast<std::size_t>(i)] <= cb) ++i;
  if (i >= m_nCount) {
    TraceOut("Error: Igram peak too late to get next laser edge\n");
    return 0.0;
  }
  if (i <= 1) {
    TraceOut("Error: Igram peak too early to get previous laser edge\n");
    return 0.0;
  }
  const std::int64_t lo = m_vEntries[static_cast<std::size_t>(i - 1)];
  const std::int64_t hi = m_vEntries[static_cast<std::size_t>(i)];
  return static_cast<double>(cb - lo) / static_cast<double>(hi - lo);
}

std::int32_t LaserCrossings::Intervals(std::int32_t mode, std::int32_t* out, std::int32_t capacity,
                                       [[maybe_unused]] VectorPath path) const {
  if (out == nullptr || capacity <= 0) return 0;
  std::int32_t first;
  std::int32_t step;
  std::int32_t span;
  switch (mode) {
    case 0:
      first = 1;
      step = 1;
      span = 1;
      break;
    case 1:
      first = 2;
      step = 2;
      span = 2;
      break;
    case 2:
      first = 3;
      step = 2;
      span = 2;
      break;
    default:
      return 0;
  }
  const std::int32_t* c = m_vEntries.data();
  // Intervals c[j] - c[j - span] for j = first, first + step, ... below the
  // count, as many as there is room for.
  const std::int32_t total = m_nCount > first ? (m_nCount - first + step - 1) / step : 0;
  const std::int32_t want = std::min(total, capacity);
  std::int32_t n = 0;
  std::uint64_t sum = 0;
#if NALTO_HAS_AVX2_TARGET
  if (path == VectorPath::kAvx2 && CpuFeatures::Supports(VectorPath::kAvx2))
    n = IntervalsAvx2(c, m_nCount, first, step, want, out, sum);
#endif
  // Entries ascend and stay within 32 bits, so each interval fits.
  for (; n < want; ++n) {
    const std::int32_t j = first + n * step;
    const std::int32_t v = c[j] - c[j - span];
    out[n] = v;
    sum += static_cast<std::uint32_t>(v);
  }
  while (n > 0 && static_cast<std::uint64_t>(static_cast<std::uint32_t>(out[n - 1])) >
                      sum / static_cast<std::uint64_t>(n) + 25) {
    sum -= static_cast<std::uint32_t>(out[n - 1]);
    --n;
  }
  return n;
}

}  // namespace nalto
