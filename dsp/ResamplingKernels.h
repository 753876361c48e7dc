#pragma once
#include <cstddef>
#include <cstdint>

#include <nalto/CpuFeatures.h>

#if NALTO_HAS_SSE2
#include <emmintrin.h>
#endif
#if NALTO_HAS_AVX2_TARGET
#include <immintrin.h>
#endif

namespace nalto {

// Dot-product kernels of the polyphase resampling filters: each computes the
// values of a group of kResamplingGroup points at once. Point g's value is
//   s = 0; s += h[g][0]*x[g][0]; s += h[g][1]*x[g][1]; ... (K taps)
// with every product rounded on its own and the additions in tap order, so
// all kernels give the same bits as the single-point loop, whatever the
// values (negative zeros, subnormals, infinities).
//
// The plain kernel needs two scalar loads per multiply-add. The vector
// kernels load each point's coefficients and samples along the taps (they
// are contiguous for one point), multiply as vectors (every lane rounds its
// product exactly like the scalar multiply), and then transpose the products
// so that each accumulator lane receives its own point's products in tap
// order. The group size gives enough independent addition chains to hide
// the adder's latency. There is a kernel for each VectorPath; one can run
// where CpuFeatures::Supports says its path can.

inline constexpr std::size_t kResamplingGroup = 8;

// Coefficient row and first sample of each point of a group. Position t
// names sample n = t / kPhases and phase t - n*kPhases; its taps start at
// sample n - kCentre >= 0. coeff is the kPhases x kTaps table, row by row.
template <std::int32_t kPhases, std::int32_t kTaps, std::int32_t kCentre>
inline void ResamplingGroupOperands(const double* coeff, const double* x, const std::int32_t* t,
                                    const double** h, const double** xs) {
  // Positions are validated non-negative: unsigned division by the constant
  // is a plain multiply and shift.
  for (std::size_t g = 0; g < kResamplingGroup; ++g) {
    const auto u = static_cast<std::uint32_t>(t[g]);
    const std::uint32_t n = u / static_cast<std::uint32_t>(kPhases);
    h[g] = coeff + static_cast<std::size_t>(u - n * static_cast<std::uint32_t>(kPhases)) * kTaps;
    xs[g] = x + (static_cast<std::size_t>(n) - static_cast<std::size_t>(kCentre));
  }
}

// out[g] = sum over k of h[g][k] * xs[g][k], g < kResamplingGroup, in tap
// order.
template <std::int32_t kTaps>
void ResamplingDotGroupPlain(const double* const* h, const double* const* xs, double* out) {
  double s[kResamplingGroup];
  for (std::size_t g = 0; g < kResamplingGroup; ++g) s[g] = 0.0;
  for (std::int32_t k = 0; k < kTaps; ++k) {
    for (std::size_t g = 0; g < kResamplingGroup; ++g) {
      // A statement of its own: the product is rounded before it is added.
      const double prod = h[g][k] * xs[g][k];
      s[g] += prod;
    }
  }
  for (std::size_t g = 0; g < kResamplingGroup; ++g) out[g] = s[g];
}

// out[i] for the groups * kResamplingGroup positions t[i] (validated by the
// caller).
template <std::int32_t kPhases, std::int32_t kTaps, std::int32_t kCentre>
void ResamplingGroupsPlain(const double* coeff, const double* x, const std::int32_t* t, std::size_t groups,
                           double* out) {
  const double* h[kResamplingGroup];
  const double* xs[kResamplingGroup];
  for (std::size_t i = 0; i < groups; ++i, t += kResamplingGroup, out += kResamplingGroup) {
    ResamplingGroupOperands<kPhases, kTaps, kCentre>(coeff, x, t, h, xs);
    ResamplingDotGroupPlain<kTaps>(h, xs, out);
  }
}

#if NALTO_HAS_SSE2
// Two points per accumulator: for taps k, k+1 the products of points a and b
// are [a_k, a_k+1] and [b_k, b_k+1]; unpcklpd gives [a_k, b_k] and unpckhpd
// [a_k+1, b_k+1], added in that order.
template <std::int32_t kTaps>
void ResamplingDotGroupSse2(const double* const* h, const double* const* xs, double* out) {
  constexpr std::size_t kPairs = kResamplingGroup / 2;
  __m128d acc[kPairs];
  for (std::size_t q = 0; q < kPairs; ++q) acc[q] = _mm_setzero_pd();
  std::int32_t k = 0;
  for (; k + 2 <= kTaps; k += 2) {
    for (std::size_t q = 0; q < kPairs; ++q) {
      const std::size_t a = 2 * q;
      const std::size_t b = a + 1;
      const __m128d pa = _mm_mul_pd(_mm_loadu_pd(h[a] + k), _mm_loadu_pd(xs[a] + k));
      const __m128d pb = _mm_mul_pd(_mm_loadu_pd(h[b] + k), _mm_loadu_pd(xs[b] + k));
      acc[q] = _mm_add_pd(acc[q], _mm_unpacklo_pd(pa, pb));
      acc[q] = _mm_add_pd(acc[q], _mm_unpackhi_pd(pa, pb));
    }
  }
  if constexpr (kTaps % 2 != 0) {
    for (std::size_t q = 0; q < kPairs; ++q) {
      const std::size_t a = 2 * q;
      const std::size_t b = a + 1;
      const __m128d hv = _mm_set_pd(h[b][k], h[a][k]);
      const __m128d xv = _mm_set_pd(xs[b][k], xs[a][k]);
      acc[q] = _mm_add_pd(acc[q], _mm_mul_pd(hv, xv));
    }
  }
  for (std::size_t q = 0; q < kPairs; ++q) _mm_storeu_pd(out + 2 * q, acc[q]);
}

template <std::int32_t kPhases, std::int32_t kTaps, std::int32_t kCentre>
void ResamplingGroupsSse2(const double* coeff, const double* x, const std::int32_t* t, std::size_t groups,
                          double* out) {
  const double* h[kResamplingGroup];
  const double* xs[kResamplingGroup];
  for (std::size_t i = 0; i < groups; ++i, t += kResamplingGroup, out += kResamplingGroup) {
    ResamplingGroupOperands<kPhases, kTaps, kCentre>(coeff, x, t, h, xs);
    ResamplingDotGroupSse2<kTaps>(h, xs, out);
  }
}
#endif

#if NALTO_HAS_AVX2_TARGET
// Four points per accumulator: for taps k..k+3 the four points' product
// vectors are transposed 4x4 (unpcklpd/unpckhpd within 128-bit halves, then
// across them) into one vector per tap, added in tap order. A remainder of
// two taps goes through 128-bit products, one of a single tap through scalar
// ones. Multiplies and adds stay separate instructions: the target has no
// fused multiply-add. kQuads * 4 points (h[0..], xs[0..], out[0..]).
template <std::int32_t kTaps, std::size_t kQuads>
__attribute__((target("avx2"))) inline void ResamplingDotQuadsAvx2(const double* const* h,
                                                                   const double* const* xs, double* out) {
  __m256d acc[kQuads];
  for (std::size_t q = 0; q < kQuads; ++q) acc[q] = _mm256_setzero_pd();
  std::int32_t k = 0;
  for (; k + 4 <= kTaps; k += 4) {
    for (std::size_t q = 0; q < kQuads; ++q) {
      const std::size_t g = 4 * q;
      const __m256d p0 = _mm256_mul_pd(_mm256_loadu_pd(h[g] + k), _mm256_loadu_pd(xs[g] + k));
      const __m256d p1 = _mm256_mul_pd(_mm256_loadu_pd(h[g + 1] + k), _mm256_loadu_pd(xs[g + 1] + k));
      const __m256d p2 = _mm256_mul_pd(_mm256_loadu_pd(h[g + 2] + k), _mm256_loadu_pd(xs[g + 2] + k));
      const __m256d p3 = _mm256_mul_pd(_mm256_loadu_pd(h[g + 3] + k), _mm256_loadu_pd(xs[g + 3] + k));
      const __m256d t0 = _mm256_unpacklo_pd(p0, p1);  // [0:k   1:k   0:k+2 1:k+2]
      const __m256d t1 = _mm256_unpackhi_pd(p0, p1);  // [0:k+1 1:k+1 0:k+3 1:k+3]
      const __m256d t2 = _mm256_unpacklo_pd(p2, p3);
      const __m256d t3 = _mm256_unpackhi_pd(p2, p3);
      acc[q] = _mm256_add_pd(acc[q], _mm256_permute2f128_pd(t0, t2, 0x20));
      acc[q] = _mm256_add_pd(acc[q], _mm256_permute2f128_pd(t1, t3, 0x20));
      acc[q] = _mm256_add_pd(acc[q], _mm256_permute2f128_pd(t0, t2, 0x31));
      acc[q] = _mm256_add_pd(acc[q], _mm256_permute2f128_pd(t1, t3, 0x31));
    }
  }
  if constexpr (kTaps % 4 >= 2) {
    for (std::size_t q = 0; q < kQuads; ++q) {
      const std::size_t g = 4 * q;
      const __m128d p0 = _mm_mul_pd(_mm_loadu_pd(h[g] + k), _mm_loadu_pd(xs[g] + k));
      const __m128d p1 = _mm_mul_pd(_mm_loadu_pd(h[g + 1] + k), _mm_loadu_pd(xs[g + 1] + k));
      const __m128d p2 = _mm_mul_pd(_mm_loadu_pd(h[g + 2] + k), _mm_loadu_pd(xs[g + 2] + k));
      const __m128d p3 = _mm_mul_pd(_mm_loadu_pd(h[g + 3] + k), _mm_loadu_pd(xs[g + 3] + k));
      acc[q] = _mm256_add_pd(acc[q], _mm256_set_m128d(_mm_unpacklo_pd(p2, p3), _mm_unpacklo_pd(p0, p1)));
      acc[q] = _mm256_add_pd(acc[q], _mm256_set_m128d(_mm_unpackhi_pd(p2, p3), _mm_unpackhi_pd(p0, p1)));
    }
    k += 2;
  }
  if constexpr (kTaps % 2 != 0) {
    for (std::size_t q = 0; q < kQuads; ++q) {
      const std::size_t g = 4 * q;
      const __m256d hv = _mm256_set_pd(h[g + 3][k], h[g + 2][k], h[g + 1][k], h[g][k]);
      const __m256d xv = _mm256_set_pd(xs[g + 3][k], xs[g + 2][k], xs[g + 1][k], xs[g][k]);
      acc[q] = _mm256_add_pd(acc[q], _mm256_mul_pd(hv, xv));
    }
  }
  for (std::size_t q = 0; q < kQuads; ++q) _mm256_storeu_pd(out + 4 * q, acc[q]);
}

// Only to be called where CpuFeatures::Supports(VectorPath::kAvx2) holds. Two groups
// go together where there are two: four accumulators cover the adder's
// latency better than two.
template <std::int32_t kPhases, std::int32_t kTaps, std::int32_t kCentre>
__attribute__((target("avx2"))) void ResamplingGroupsAvx2(const double* coeff, const double* x,
                                                          const std::int32_t* t, std::size_t groups,
                                                          double* out) {
  constexpr std::size_t kQuads = kResamplingGroup / 4;
  const double* h[2 * kResamplingGroup];
  const double* xs[2 * kResamplingGroup];
  std::size_t i = 0;
  for (; i + 2 <= groups; i += 2, t += 2 * kResamplingGroup, out += 2 * kResamplingGroup) {
    ResamplingGroupOperands<kPhases, kTaps, kCentre>(coeff, x, t, h, xs);
    ResamplingGroupOperands<kPhases, kTaps, kCentre>(coeff, x, t + kResamplingGroup, h + kResamplingGroup,
                                                     xs + kResamplingGroup);
    ResamplingDotQuadsAvx2<kTaps, 2 * kQuads>(h, xs, out);
  }
  if (i < groups) {
    ResamplingGroupOperands<kPhases, kTaps, kCentre>(coeff, x, t, h, xs);
    ResamplingDotQuadsAvx2<kTaps, kQuads>(h, xs, out);
  }
}
#endif

}  // namespace nalto
