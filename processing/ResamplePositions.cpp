#include "ResamplePositions.h"

#include <cmath>

#if NALTO_HAS_AVX2_TARGET
#include <immintrin.h>
#endif

namespace nalto {

namespace ResamplePositions {

namespace {

constexpr std::int32_t kPhases512 = 512;
constexpr std::int32_t kPhases480 = 480;
constexpr std::int64_t kMaxPosition = 0x7FFFFFFF;

enum class Step { kSkip, kPlaced, kEnd };

// One crossing at a time: the definition every path follows.
class Walker {
 public:
  Walker(const Params& p, std::int32_t* positions, double* xAxis)
      : m_p(p), m_positions(positions), m_xAxis(xAxis), m_p512(p.phases == kPhases512), m_phases(p.phases) {}

  Step One(std::int32_t j) {
    const std::int64_t prev = j > 0 ? m_p.crossings[j - 1] : 0;
    const std::int64_t c = m_p.crossings[j];
    const std::int64_t t =
        prev + static_cast<std::int64_t>(std::trunc(static_cast<double>(c - prev) * m_p.ratio + 0.5));
    if (t < 0) return Step::kSkip;  // before sample 0: inside the margin
    if (t > kMaxPosition) {
      // Beyond any position a filter can take: the end.
      if (m_r.firstN < 0) m_r.firstN = t / m_p.phases;
      return Step::kEnd;
    }
    const std::int32_t t32 = static_cast<std::int32_t>(t);
    const std::int32_t sample = SampleOf(t32);
    if (sample < m_p.margin) return Step::kSkip;
    if (m_r.firstN < 0) m_r.firstN = sample;
    if (static_cast<std::int64_t>(sample) + m_p.margin >= m_p.samples) return Step::kEnd;
    // The margins cover the taps of every filter; a position whose taps
    // would leave the samples ends the interferogram all the same.
    if (sample < m_p.firstTapSample || sample > m_p.lastTapSample) return Step::kEnd;
    m_positions[m_r.count] = t32;
    if (m_xAxis) {
      // Dividing by 512 is exactly multiplying by 2^-9; 480 needs the division.
      m_xAxis[m_r.count] =
          m_p512 ? static_cast<double>(t32) * (1.0 / kPhases512) : static_cast<double>(t32) / m_phases;
    }
    m_r.lastN = sample;
    ++m_r.count;
    return Step::kPlaced;
  }

  std::int32_t SampleOf(std::int32_t t32) const { return m_p512 ? t32 / kPhases512 : t32 / kPhases480; }

  const Params& m_p;
  std::int32_t* m_positions;
  double* m_xAxis;
  const bool m_p512;
  const double m_phases;
  Result m_r;
};

Result PlacePlain(const Params& p, std::int32_t* positions, double* xAxis, std::int32_t capacity) {
  Walker w(p, positions, xAxis);
  for (std::int32_t j = 0; j < p.crossingCount && w.m_r.count < capacity; ++j) {
    if (w.One(j) == Step::kEnd) break;
  }
  return w.m_r;
}

#if NALTO_HAS_AVX2_TARGET
// Four crossings at once wherever all four are placed: the same arithmetic
// in four lanes (the difference of two 32-bit crossings, the position and
// its sample are exact in double precision; multiply and add round as the
// scalar ones do, truncation is exact). The sample is the floor of the axis
// value: t / 480 rounded to the nearest double never reaches the next
// integer. A group with any crossing that is passed over or ends the walk,
// and the first crossing (no previous one), go through the one-at-a-time
// step, which decides.
__attribute__((target("avx2"))) Result PlaceAvx2(const Params& p, std::int32_t* positions, double* xAxis,
                                                 std::int32_t capacity) {
  Walker w(p, positions, xAxis);
  const bool p512 = p.phases == kPhases512;
  const __m256d ratio = _mm256_set1_pd(p.ratio);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d scale = _mm256_set1_pd(p512 ? 1.0 / kPhases512 : static_cast<double>(p.phases));
  const __m256d zero = _mm256_setzero_pd();
  const __m256d maxPosition = _mm256_set1_pd(static_cast<double>(kMaxPosition));
  // Samples placed without question: from the larger of the margin and the
  // first tap sample, below samples - margin and up to the last tap sample.
  const double lo = static_cast<double>(p.margin > p.firstTapSample ? p.margin : p.firstTapSample);
  const double below = static_cast<double>(static_cast<std::int64_t>(p.samples) - p.margin);
  const __m256d loV = _mm256_set1_pd(lo);
  const __m256d belowV = _mm256_set1_pd(below);
  const __m256d lastTapV = _mm256_set1_pd(static_cast<double>(p.lastTapSample));
  const std::int32_t* c = p.crossings;
  std::int32_t j = 0;
  while (j < p.crossingCount && w.m_r.count < capacity) {
    if (j > 0 && j + 4 <= p.crossingCount && w.m_r.count + 4 <= capacity) {
      const __m256d cv = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j)));
      const __m256d pv = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j - 1)));
      const __m256d v = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(cv, pv), ratio), half);
      const __m256d t = _mm256_add_pd(pv, _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
      const __m256d x = p512 ? _mm256_mul_pd(t, scale) : _mm256_div_pd(t, scale);
      const __m256d s = _mm256_floor_pd(x);
      const __m256d ok = _mm256_and_pd(
          _mm256_and_pd(_mm256_cmp_pd(t, zero, _CMP_GE_OQ), _mm256_cmp_pd(t, maxPosition, _CMP_LE_OQ)),
          _mm256_and_pd(
              _mm256_and_pd(_mm256_cmp_pd(s, loV, _CMP_GE_OQ), _mm256_cmp_pd(s, belowV, _CMP_LT_OQ)),
              _mm256_cmp_pd(s, lastTapV, _CMP_LE_OQ)));
      if (_mm256_movemask_pd(ok) == 0xF) {
        const std::int32_t at = w.m_r.count;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(positions + at), _mm256_cvttpd_epi32(t));
        if (xAxis) _mm256_storeu_pd(xAxis + at, x);
        if (w.m_r.firstN < 0) w.m_r.firstN = w.SampleOf(positions[at]);
        w.m_r.count = at + 4;
        w.m_r.lastN = w.SampleOf(positions[at + 3]);
        j += 4;
        continue;
      }
    }
    if (w.One(j) == Step::kEnd) break;
    ++j;
  }
  return w.m_r;
}
#endif

}  // namespace

Result Place(const Params& p, std::int32_t* positions, double* xAxis, std::int32_t capacity,
             [[maybe_unused]] VectorPath path) {
  if (p.crossings == nullptr || p.crossingCount <= 0 || positions == nullptr || capacity <= 0)
    return Result{};
#if NALTO_HAS_AVX2_TARGET
  // The lanes' sample is exact for these two phase counts only.
  if (path == VectorPath::kAvx2 && CpuFeatures::Supports(VectorPath::kAvx2) &&
      (p.phases == kPhases512 || p.phases == kPhases480))
    return PlaceAvx2(p, positions, xAxis, capacity);
#endif
  return PlacePlain(p, positions, xAxis, capacity);
}

}  // namespace ResamplePositions

}  // namespace nalto
