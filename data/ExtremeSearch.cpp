#include "ExtremeSearch.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#if NALTO_HAS_AVX2_TARGET
#include <immintrin.h>
#endif

namespace nalto {

namespace ExtremeSearch {

namespace {

// The loops every path gives the results of.
Result MinMaxPlain(const double* d, std::int64_t n) {
  Result r{DBL_MAX, -1, -DBL_MAX, -1};
  for (std::int64_t i = 0; i < n; ++i) {
    if (d[i] < r.minValue) {
      r.minValue = d[i];
      r.minIndex = i;
    }
    if (d[i] > r.maxValue) {
      r.maxValue = d[i];
      r.maxIndex = i;
    }
  }
  return r;
}

void MaxPlain(const double* d, std::int64_t n, double& maxValue, std::int64_t& maxIndex) {
  maxValue = -DBL_MAX;
  maxIndex = -1;
  for (std::int64_t i = 0; i < n; ++i) {
    if (d[i] > maxValue) {
      maxValue = d[i];
      maxIndex = i;
    }
  }
}

void RangePlain(const std::int32_t* y, std::int64_t n, std::int32_t& hi, std::int32_t& lo) {
  for (std::int64_t i = 0; i < n; ++i) {
    hi = std::max(hi, y[i]);
    lo = std::min(lo, y[i]);
  }
}

bool HasNaNPlain(const double* d, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i)
    if (std::isnan(d[i])) return true;
  return false;
}

#if NALTO_HAS_AVX2_TARGET
// In two passes: the extreme value, sixteen points a round in four
// independent lanes of four (a point replaces a lane's value only when it
// compares strictly beyond it, so a value that is not a number never
// enters), then the first point that compares equal to it. That point is
// the one the loop ends on: the loop takes the first point equal to the
// extreme and no later point beats it; its own value is returned, so of -0
// and +0 the first one's sign is kept.
// The first point equal to `value`, which some point of d[0 .. n-1] is.
__attribute__((target("avx2"))) std::int64_t FirstEqualAvx2(const double* d, std::int64_t n, double value) {
  const __m256d x = _mm256_set1_pd(value);
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const int eq = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_loadu_pd(d + j), x, _CMP_EQ_OQ));
    if (eq != 0) return j + __builtin_ctz(static_cast<unsigned>(eq));
  }
  while (d[j] != value) ++j;
  return j;
}

template <bool kMin, bool kMax>
__attribute__((target("avx2"))) void SearchAvx2(const double* d, std::int64_t n, Result& r) {
  __m256d lo[4], hi[4];
  for (int q = 0; q < 4; ++q) {
    lo[q] = _mm256_set1_pd(DBL_MAX);
    hi[q] = _mm256_set1_pd(-DBL_MAX);
  }
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int q = 0; q < 4; ++q) {
      const __m256d v = _mm256_loadu_pd(d + i + 4 * q);
      if constexpr (kMin) lo[q] = _mm256_blendv_pd(lo[q], v, _mm256_cmp_pd(v, lo[q], _CMP_LT_OQ));
      if constexpr (kMax) hi[q] = _mm256_blendv_pd(hi[q], v, _mm256_cmp_pd(v, hi[q], _CMP_GT_OQ));
    }
  }
  alignas(32) double lanes[2][16];
  for (int q = 0; q < 4; ++q) {
    _mm256_store_pd(lanes[0] + 4 * q, lo[q]);
    _mm256_store_pd(lanes[1] + 4 * q, hi[q]);
  }
  double minValue = DBL_MAX;
  double maxValue = -DBL_MAX;
  for (int k = 0; k < 16; ++k) {
    if (lanes[0][k] < minValue) minValue = lanes[0][k];
    if (lanes[1][k] > maxValue) maxValue = lanes[1][k];
  }
  for (; i < n; ++i) {
    if (d[i] < minValue) minValue = d[i];
    if (d[i] > maxValue) maxValue = d[i];
  }
  if constexpr (kMin) {
    if (minValue < DBL_MAX) {
      r.minIndex = FirstEqualAvx2(d, n, minValue);
      r.minValue = d[r.minIndex];
    }
  }
  if constexpr (kMax) {
    if (maxValue > -DBL_MAX) {
      r.maxIndex = FirstEqualAvx2(d, n, maxValue);
      r.maxValue = d[r.maxIndex];
    }
  }
}

// Thirty-two samples a round in four independent lanes of eight.
__attribute__((target("avx2"))) void RangeAvx2(const std::int32_t* y, std::int64_t n, std::int32_t& maxVal,
                                               std::int32_t& minVal) {
  __m256i hi[4], lo[4];
  for (int q = 0; q < 4; ++q) hi[q] = lo[q] = _mm256_set1_epi32(y[0]);
  std::int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int q = 0; q < 4; ++q) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i + 8 * q));
      hi[q] = _mm256_max_epi32(hi[q], v);
      lo[q] = _mm256_min_epi32(lo[q], v);
    }
  }
  const __m256i h = _mm256_max_epi32(_mm256_max_epi32(hi[0], hi[1]), _mm256_max_epi32(hi[2], hi[3]));
  const __m256i l = _mm256_min_epi32(_mm256_min_epi32(lo[0], lo[1]), _mm256_min_epi32(lo[2], lo[3]));
  alignas(32) std::int32_t a[8], b[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(a), h);
  _mm256_store_si256(reinterpret_cast<__m256i*>(b), l);
  std::int32_t mx = a[0], mn = b[0];
  for (int k = 1; k < 8; ++k) {
    mx = std::max(mx, a[k]);
    mn = std::min(mn, b[k]);
  }
  RangePlain(y + i, n - i, mx, mn);
  maxVal = mx;
  minVal = mn;
}

__attribute__((target("avx2"))) bool HasNaNAvx2(const double* d, std::int64_t n) {
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256d a = _mm256_loadu_pd(d + i);
    const __m256d b = _mm256_loadu_pd(d + i + 4);
    const __m256d c = _mm256_loadu_pd(d + i + 8);
    const __m256d e = _mm256_loadu_pd(d + i + 12);
    const __m256d u = _mm256_or_pd(_mm256_cmp_pd(a, b, _CMP_UNORD_Q), _mm256_cmp_pd(c, e, _CMP_UNORD_Q));
    if (_mm256_movemask_pd(u) != 0) return true;
  }
  return HasNaNPlain(d + i, n - i);
}
#endif

bool UseAvx2([[maybe_unused]] VectorPath path) {
#if NALTO_HAS_AVX2_TARGET
  return path == VectorPath::kAvx2 && CpuFeatures::Supports(VectorPath::kAvx2);
#else
  return false;
#endif
}

}  // namespace

Result MinMax(const double* d, std::int64_t n, VectorPath path) {
  if (d == nullptr || n <= 0) return Result{DBL_MAX, -1, -DBL_MAX, -1};
#if NALTO_HAS_AVX2_TARGET
  if (UseAvx2(path)) {
    Result r{DBL_MAX, -1, -DBL_MAX, -1};
    SearchAvx2<true, true>(d, n, r);
    return r;
  }
#endif
  return MinMaxPlain(d, n);
}

void Max(const double* d, std::int64_t n, double& maxValue, std::int64_t& maxIndex, VectorPath path) {
  maxValue = -DBL_MAX;
  maxIndex = -1;
  if (d == nullptr || n <= 0) return;
#if NALTO_HAS_AVX2_TARGET
  if (UseAvx2(path)) {
    Result r{DBL_MAX, -1, -DBL_MAX, -1};
    SearchAvx2<false, true>(d, n, r);
    maxValue = r.maxValue;
    maxIndex = r.maxIndex;
    return;
  }
#endif
  MaxPlain(d, n, maxValue, maxIndex);
}

void Range(const std::int32_t* y, std::int64_t n, std::int32_t& maxVal, std::int32_t& minVal,
           VectorPath path) {
  if (y == nullptr || n <= 0) return;
#if NALTO_HAS_AVX2_TARGET
  if (UseAvx2(path)) {
    RangeAvx2(y, n, maxVal, minVal);
    return;
  }
#endif
  std::int32_t hi = y[0];
  std::int32_t lo = y[0];
  RangePlain(y, n, hi, lo);
  maxVal = hi;
  minVal = lo;
}

bool HasNaN(const double* d, std::int64_t n, VectorPath path) {
  if (d == nullptr || n <= 0) return false;
#if NALTO_HAS_AVX2_TARGET
  if (UseAvx2(path)) return HasNaNAvx2(d, n);
#endif
  return HasNaNPlain(d, n);
}

}  // namespace ExtremeSearch

}  // namespace nalto
