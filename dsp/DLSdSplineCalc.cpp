#include "DLSdSplineCalc.h"

#include <algorithm>
#include <bit>
#include <new>

#include <nalto/CpuFeatures.h>

#if NALTO_HAS_AVX2_TARGET
#include <immintrin.h>
#elif NALTO_HAS_SSE2
#include <emmintrin.h>
#endif

namespace nalto {

namespace {

// The spline between points k and k+1 at x, with xk1 the position of point
// k+1, h the spacing and hh = h * h. Every path evaluates exactly this.
inline double SplineValue(double x, double xk1, const double* v, const double* d2, std::int32_t k, double h,
                          double hh) {
  const double a = (xk1 - x) / h;
  const double b = 1.0 - a;
  return a * v[k] + b * v[k + 1] + ((a * a * a - a) * d2[k] + (b * b * b - b) * d2[k + 1]) * hh / 6.0;
}

// Points of one block of the grid evaluation (stack buffers).
constexpr std::int32_t kBlock = 64;

// Evaluates n located points: position x[j], interval k[j], position of
// point k[j]+1 xk1[j].
using BlockKernel = void (*)(const double* x, const double* xk1, const std::int32_t* k, std::int32_t n,
                             const double* v, const double* d2, double h, double hh, double* dst);

void BlockPlain(const double* x, const double* xk1, const std::int32_t* k, std::int32_t n, const double* v,
                const double* d2, double h, double hh, double* dst) {
  for (std::int32_t j = 0; j < n; ++j) dst[j] = SplineValue(x[j], xk1[j], v, d2, k[j], h, hh);
}

// The vector kernels perform SplineValue's operations in its order, lane by
// lane (no fused multiply-add), so they give its bits.
#if NALTO_HAS_SSE2
void BlockSse2(const double* x, const double* xk1, const std::int32_t* k, std::int32_t n, const double* v,
               const double* d2, double h, double hh, double* dst) {
  const __m128d vh = _mm_set1_pd(h);
  const __m128d vhh = _mm_set1_pd(hh);
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d six = _mm_set1_pd(6.0);
  std::int32_t j = 0;
  for (; j + 2 <= n; j += 2) {
    const std::int32_t k0 = k[j];
    const std::int32_t k1 = k[j + 1];
    const __m128d a = _mm_div_pd(_mm_sub_pd(_mm_loadu_pd(xk1 + j), _mm_loadu_pd(x + j)), vh);
    const __m128d b = _mm_sub_pd(one, a);
    const __m128d vk = _mm_set_pd(v[k1], v[k0]);
    const __m128d vk1 = _mm_set_pd(v[k1 + 1], v[k0 + 1]);
    const __m128d dk = _mm_set_pd(d2[k1], d2[k0]);
    const __m128d dk1 = _mm_set_pd(d2[k1 + 1], d2[k0 + 1]);
    const __m128d lin = _mm_add_pd(_mm_mul_pd(a, vk), _mm_mul_pd(b, vk1));
    const __m128d ca = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(_mm_mul_pd(a, a), a), a), dk);
    const __m128d cb = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(_mm_mul_pd(b, b), b), b), dk1);
    const __m128d cubic = _mm_div_pd(_mm_mul_pd(_mm_add_pd(ca, cb), vhh), six);
    _mm_storeu_pd(dst + j, _mm_add_pd(lin, cubic));
  }
  for (; j < n; ++j) dst[j] = SplineValue(x[j], xk1[j], v, d2, k[j], h, hh);
}
#endif

#if NALTO_HAS_AVX2_TARGET
// base[k[0..3]] by four loads: on the processors this runs on the
// gather instruction is slower than the loads it replaces.
__attribute__((target("avx2"))) inline __m256d Gather(const double* base, const std::int32_t* k) {
  return _mm256_set_pd(base[k[3]], base[k[2]], base[k[1]], base[k[0]]);
}

// Where the four points of one block of `to` lie on `from`'s grid: each
// lane performs SourceInterval's location (division, truncation, the
// one-step moves), then SplineValue's weights a and b. GridAvx2 and
// LanesAvx2 both take them from here, so weights kept by LanesAvx2 are
// GridAvx2's to the bit.
struct BlockSpan {
  __m256d valid, atLast, a, b;
  alignas(16) std::int32_t k[4];  // 0 where a lane is not inner
  std::int32_t innerLanes;        // lanes on the grid short of its last point
};

class BlockGeometryAvx2 {
 public:
  __attribute__((target("avx2"))) BlockGeometryAvx2(const UniformGrid& from, const UniformGrid& to)
      : m_up(from.Spacing() > 0.0),
        m_first(_mm256_set1_pd(from.first)),
        m_vf(_mm256_set1_pd(from.Spacing())),
        m_count(_mm256_set1_pd(static_cast<double>(from.count))),
        m_lastIdx(_mm256_set1_pd(static_cast<double>(from.count - 1))),
        m_toFirst(_mm256_set1_pd(to.first)),
        m_step(_mm256_set1_pd(to.Spacing())) {}

  // The block of points i .. i+3.
  __attribute__((target("avx2"))) void Locate(std::int32_t i, BlockSpan& s) const {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d lanes = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    const __m256d ii = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(i)), lanes);  // exact
    const __m256d x = _mm256_add_pd(m_toFirst, _mm256_mul_pd(ii, m_step));
    const __m256d t = _mm256_add_pd(_mm256_div_pd(_mm256_sub_pd(x, m_first), m_vf), _mm256_set1_pd(0.5));
    const __m256d inRange = _mm256_and_pd(_mm256_cmp_pd(t, _mm256_set1_pd(-1.0), _CMP_GT_OQ),
                                          _mm256_cmp_pd(t, m_count, _CMP_LT_OQ));
    // Truncation toward zero; + 0 makes the -0 of (-1, 0) the integer 0.
    const __m256d idx = _mm256_add_pd(_mm256_round_pd(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC), zero);
    const __m256d xk = _mm256_add_pd(m_first, _mm256_mul_pd(m_vf, idx));
    const __m256d xkf = _mm256_add_pd(xk, m_vf);
    const __m256d below = m_up ? _mm256_cmp_pd(x, xk, _CMP_LT_OQ) : _mm256_cmp_pd(x, xk, _CMP_GT_OQ);
    const __m256d beyond = m_up ? _mm256_cmp_pd(x, xkf, _CMP_GE_OQ) : _mm256_cmp_pd(x, xkf, _CMP_LE_OQ);
    __m256d k = _mm256_sub_pd(idx, _mm256_and_pd(below, one));
    k = _mm256_add_pd(k, _mm256_and_pd(_mm256_andnot_pd(below, beyond), one));
    const __m256d valid = _mm256_and_pd(
        inRange, _mm256_and_pd(_mm256_cmp_pd(k, zero, _CMP_GE_OQ), _mm256_cmp_pd(k, m_lastIdx, _CMP_LE_OQ)));
    const __m256d atLast = _mm256_cmp_pd(k, m_lastIdx, _CMP_EQ_OQ);
    // Lanes off the grid or at its last point read interval 0 (harmless).
    const __m256d inner = _mm256_andnot_pd(atLast, valid);
    const __m256d kc = _mm256_and_pd(inner, k);
    _mm_store_si128(reinterpret_cast<__m128i*>(s.k), _mm256_cvttpd_epi32(kc));
    s.innerLanes = _mm256_movemask_pd(inner);
    // SplineValue's weights, with xk1 = first + h * (k + 1).
    const __m256d xk1 = _mm256_add_pd(m_first, _mm256_mul_pd(m_vf, _mm256_add_pd(kc, one)));
    s.a = _mm256_div_pd(_mm256_sub_pd(xk1, x), m_vf);
    s.b = _mm256_sub_pd(one, s.a);
    s.valid = valid;
    s.atLast = atLast;
  }

 private:
  bool m_up;
  __m256d m_first, m_vf, m_count, m_lastIdx, m_toFirst, m_step;
};

// The lowest interval of a block's inner lanes; -1 when none is inner.
__attribute__((target("avx2"))) inline std::int32_t LowestInterval(const BlockSpan& s, std::int32_t count) {
  if (s.innerLanes == 0) return -1;
  std::int32_t kmin = count;
  for (int l = 0; l < 4; ++l) {
    if ((s.innerLanes >> l) & 1) kmin = std::min(kmin, s.k[l]);
  }
  return kmin;
}

// The whole grid evaluation four points at a time: each lane locates its
// point (BlockGeometryAvx2) and then performs SplineValue, operation for
// operation, so no lane can differ from the per-point path. Points
// [0, count & ~3) are written; returns how many of them lay on the fitted
// grid.
//
// Blocks run from the last to the first with `reverse`. Before a block
// reads second derivatives, ensure(k) is called with its lowest interval
// k: a caller still solving for them from the top (FitGrid) finishes them
// down to k there, so that solving and evaluating overlap.
template <class Ensure>
__attribute__((target("avx2"))) std::int32_t GridAvx2(const UniformGrid& from, const double* v,
                                                      const double* d2, const UniformGrid& to, double* dst,
                                                      bool reverse, Ensure&& ensure) {
  const double f = from.Spacing();
  const BlockGeometryAvx2 geometry(from, to);
  const __m256d vhh = _mm256_set1_pd(f * f);
  const __m256d six = _mm256_set1_pd(6.0);
  const __m256d lastValue = _mm256_set1_pd(v[from.count - 1]);
  const std::int32_t blocks = to.count / 4;
  std::int32_t evaluated = 0;
  BlockSpan s;
  for (std::int32_t block = 0; block < blocks; ++block) {
    const std::int32_t i = 4 * (reverse ? blocks - 1 - block : block);
    geometry.Locate(i, s);
    const std::int32_t kmin = LowestInterval(s, from.count);
    if (kmin >= 0) ensure(kmin);
    const __m256d a = s.a;
    const __m256d b = s.b;
    const __m256d lin = _mm256_add_pd(_mm256_mul_pd(a, Gather(v, s.k)), _mm256_mul_pd(b, Gather(v + 1, s.k)));
    const __m256d ca =
        _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(a, a), a), a), Gather(d2, s.k));
    const __m256d cb =
        _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(b, b), b), b), Gather(d2 + 1, s.k));
    const __m256d cubic = _mm256_div_pd(_mm256_mul_pd(_mm256_add_pd(ca, cb), vhh), six);
    __m256d y = _mm256_blendv_pd(_mm256_add_pd(lin, cubic), lastValue, s.atLast);
    y = _mm256_and_pd(y, s.valid);  // +0 off the grid
    _mm256_storeu_pd(dst + i, y);
    evaluated += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(s.valid)));
  }
  return evaluated;
}

// The part of GridAvx2's work that depends on the two grids alone, for
// the four points of each block: the intervals and the spline's weights,
// from the same BlockGeometryAvx2, so using them later gives its bits.
__attribute__((target("avx2"))) std::int32_t LanesAvx2(const UniformGrid& from, const UniformGrid& to,
                                                       SplineLanes* out) {
  const BlockGeometryAvx2 geometry(from, to);
  const std::int32_t blocks = to.count / 4;
  std::int32_t evaluated = 0;
  BlockSpan s;
  for (std::int32_t block = 0; block < blocks; ++block) {
    SplineLanes& o = out[block];
    geometry.Locate(4 * block, s);
    std::copy(s.k, s.k + 4, o.k);
    o.kmin = LowestInterval(s, from.count);
    const __m256d a = s.a;
    const __m256d b = s.b;
    _mm256_store_pd(o.a, a);
    _mm256_store_pd(o.b, b);
    _mm256_store_pd(o.wa, _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(a, a), a), a));
    _mm256_store_pd(o.wb, _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(b, b), b), b));
    o.valid = _mm256_movemask_pd(s.valid);
    o.atLast = _mm256_movemask_pd(s.atLast);
    evaluated += __builtin_popcount(static_cast<unsigned>(o.valid));
  }
  return evaluated;
}

// Lane l of the result is all ones where bit l of m is set.
__attribute__((target("avx2"))) inline __m256d LaneMask(std::int32_t m) {
  const __m256i bits = _mm256_set_epi64x(8, 4, 2, 1);
  return _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(m), bits), bits));
}

// GridAvx2's evaluation from lanes LanesAvx2 formed for the same grids:
// the same operations on the same values, so the same bits.
template <class Ensure>
__attribute__((target("avx2"))) void EvaluateLanesAvx2(const SplineLanes* lanes, std::int32_t blocks,
                                                       const double* v, const double* d2, double hh,
                                                       double lastValue, double* dst, bool reverse,
                                                       Ensure&& ensure) {
  const __m256d vhh = _mm256_set1_pd(hh);
  const __m256d six = _mm256_set1_pd(6.0);
  for (std::int32_t block = 0; block < blocks; ++block) {
    const std::int32_t b4 = reverse ? blocks - 1 - block : block;
    const SplineLanes& o = lanes[b4];
    if (o.kmin >= 0) ensure(o.kmin);
    const __m256d a = _mm256_load_pd(o.a);
    const __m256d b = _mm256_load_pd(o.b);
    const __m256d lin = _mm256_add_pd(_mm256_mul_pd(a, Gather(v, o.k)), _mm256_mul_pd(b, Gather(v + 1, o.k)));
    const __m256d ca = _mm256_mul_pd(_mm256_load_pd(o.wa), Gather(d2, o.k));
    const __m256d cb = _mm256_mul_pd(_mm256_load_pd(o.wb), Gather(d2 + 1, o.k));
    const __m256d cubic = _mm256_div_pd(_mm256_mul_pd(_mm256_add_pd(ca, cb), vhh), six);
    __m256d y = _mm256_add_pd(lin, cubic);
    if ((o.valid & ~o.atLast) != 15) {
      y = _mm256_blendv_pd(y, _mm256_set1_pd(lastValue), LaneMask(o.atLast));
      y = _mm256_and_pd(y, LaneMask(o.valid));  // +0 off the grid
    }
    _mm256_storeu_pd(dst + 4 * b4, y);
  }
}

#endif

BlockKernel PickKernel([[maybe_unused]] VectorPath simd) {
#if NALTO_HAS_SSE2
  if (simd != VectorPath::kPlain) return BlockSse2;
#endif
  return BlockPlain;
}

}  // namespace

// On uniform spacing h the natural spline's second derivatives solve, for
// the interior points i = 1 .. c-2,
//   y2[i-1] + 4 y2[i] + y2[i+1] = 6 (y[i+1] - 2 y[i] + y[i-1]) / h^2
// with y2[0] = y2[c-1] = 0. Forward elimination divides row i by
// 4 - inv[i-1]; those factors depend only on c.
std::int32_t DLSdSplineCalc::Fit(const UniformGrid& grid, const double* values) {
  if (FitForward(grid, values) != 0) return -1;
  SolveDown(0);
  m_bFitted = true;
  return 0;
}

void DLSdSplineCalc::SolveDown(std::int32_t k) {
  // Back substitution y2[i] -= inv[i] * y2[i+1] for i = c-2 .. 1, from
  // where it stopped. Its running value stays in a register: reloading it
  // from the array would add a store-to-load delay to every step of the
  // chain.
  double* y2 = m_y2.data();
  const double* inv = m_inv.data();
  double next = m_solveNext;
  std::int32_t lo = m_solvedFrom;
  while (lo > k && lo > 1) {
    --lo;
    next = y2[lo] - inv[lo] * next;
    y2[lo] = next;
  }
  m_solveNext = next;
  m_solvedFrom = lo;
}

std::int32_t DLSdSplineCalc::FitGrid(const UniformGrid& from, const double* values, const UniformGrid& to,
                                     double* dst, VectorPath simd) {
  if (FitForward(from, values) != 0) return -1;
#if NALTO_HAS_AVX2_TARGET
  if (dst && to.count >= 2 && simd == VectorPath::kAvx2 && CpuFeatures::HasAvx2()) {
    // Target points are taken from the highest interval down, each block
    // once its second derivatives are solved.
    const double h = m_grid.Spacing();
    const double hh = h * h;
    const double step = to.Spacing();
    const bool reverse = (h > 0.0) == (step > 0.0);
    const std::int32_t tail = to.count & ~3;
    std::int32_t evaluated = 0;
    auto tailPoints = [&] {
      for (std::int32_t i = tail; i < to.count; ++i) {
        const double x = to.first + i * step;
        std::int32_t k = 0;
        if (m_grid.SourceInterval(x, h, &k)) SolveDown(k);
        double y = 0.0;
        if (EvaluateAt(x, h, hh, &y)) ++evaluated;
        dst[i] = y;
      }
    };
    if (reverse) tailPoints();
    if (PrepareLanes(to)) {
      evaluated += m_lanesEvaluated;
      EvaluateLanesAvx2(m_lanes.data(), to.count / 4, m_y.data(), m_y2.data(), hh,
                        m_y[static_cast<std::size_t>(m_grid.count - 1)], dst, reverse,
                        [this](std::int32_t k) { SolveDown(k); });
    } else {
      evaluated += GridAvx2(m_grid, m_y.data(), m_y2.data(), to, dst, reverse,
                            [this](std::int32_t k) { SolveDown(k); });
    }
    if (!reverse) tailPoints();
    SolveDown(0);
    m_bFitted = true;
    return evaluated;
  }
#endif
  SolveDown(0);
  m_bFitted = true;
  return EvaluateGrid(to, dst, simd);
}

namespace {
bool SameBits(const UniformGrid& p, const UniformGrid& q) {
  return std::bit_cast<std::uint64_t>(p.first) == std::bit_cast<std::uint64_t>(q.first) &&
         std::bit_cast<std::uint64_t>(p.last) == std::bit_cast<std::uint64_t>(q.last) && p.count == q.count;
}
}  // namespace

#if NALTO_HAS_AVX2_TARGET
bool DLSdSplineCalc::PrepareLanes(const UniformGrid& to) {
  if (m_lanesReady && SameBits(m_lanesFrom, m_grid) && SameBits(m_lanesTo, to)) return true;
  m_lanesReady = false;
  try {
    m_lanes.resize(static_cast<std::size_t>(to.count / 4));
  } catch (const std::bad_alloc&) {
    m_lanes.clear();
    m_lanes.shrink_to_fit();
    return false;
  }
  m_lanesEvaluated = LanesAvx2(m_grid, to, m_lanes.data());
  m_lanesFrom = m_grid;
  m_lanesTo = to;
  m_lanesReady = true;
  return true;
}
#endif

std::int32_t DLSdSplineCalc::FitForward(const UniformGrid& grid, const double* values) {
  if (!values || !grid.IsUsable()) {
    m_bFitted = false;
    return -1;
  }
  const std::int32_t c = grid.count;
  if (c != m_nBuiltCount) {
    m_bFitted = false;
    m_nBuiltCount = 0;
    try {
      m_y.resize(static_cast<std::size_t>(c));
      m_y2.resize(static_cast<std::size_t>(c));
      m_inv.resize(static_cast<std::size_t>(c));
    } catch (const std::bad_alloc&) {
      m_y.clear();
      m_y2.clear();
      m_inv.clear();
      m_y.shrink_to_fit();
      m_y2.shrink_to_fit();
      m_inv.shrink_to_fit();
      return -1;
    }
    m_inv[0] = 0.0;
    for (std::int32_t i = 1; i < c - 1; ++i) m_inv[i] = 1.0 / (4.0 - m_inv[i - 1]);
    m_nBuiltCount = c;
    ++m_nBuilds;
  }
  m_grid = grid;
  m_bFitted = false;  // until the back substitution is complete

  const double h = grid.Spacing();
  const double scale = 6.0 / (h * h);
  // Forward pass: y2 holds the eliminated right-hand sides. The values are
  // copied on the way (the pass is bound by its chain of dependent
  // operations, the stores come for free).
  double* y = m_y.data();
  double* y2 = m_y2.data();
  const double* inv = m_inv.data();
  // The running value stays in a register (see SolveDown).
  y[0] = values[0];
  y2[0] = 0.0;
  double prev = 0.0;
  for (std::int32_t i = 1; i < c - 1; ++i) {
    y[i] = values[i];
    const double rhs = scale * (values[i + 1] - 2.0 * values[i] + values[i - 1]);
    prev = (rhs - prev) * inv[i];
    y2[i] = prev;
  }
  y[c - 1] = values[c - 1];
  y2[c - 1] = 0.0;
  m_solvedFrom = c - 1;
  m_solveNext = 0.0;
  return 0;
}

bool DLSdSplineCalc::Evaluate(double x, double* y) const {
  if (!m_bFitted || !y) return false;
  const double h = m_grid.Spacing();
  return EvaluateAt(x, h, h * h, y);
}

std::int32_t DLSdSplineCalc::EvaluateGrid(const UniformGrid& to, double* dst, VectorPath simd) const {
  if (!m_bFitted || !dst) return -1;
  const double h = m_grid.Spacing();
  const double hh = h * h;
  const double step = to.Spacing();
#if NALTO_HAS_AVX2_TARGET
  if (to.count >= 2 && simd == VectorPath::kAvx2 && CpuFeatures::HasAvx2()) {
    std::int32_t evaluated = GridAvx2(m_grid, m_y.data(), m_y2.data(), to, dst, false, [](std::int32_t) {});
    for (std::int32_t i = to.count & ~3; i < to.count; ++i) {
      double y = 0.0;
      if (EvaluateAt(to.first + i * step, h, hh, &y)) ++evaluated;
      dst[i] = y;
    }
    return evaluated;
  }
#endif
  // Targets on a finite grid of two or more points are located by walking
  // the fitted grid (identical to locating each one on its own).
  if (to.count >= 2 && std::isfinite(to.first) && std::isfinite(to.last) && std::isfinite(to.Spacing()) &&
      m_grid.IsWalkable()) {
    return m_grid.Spacing() > 0.0 ? EvaluateWalk<true>(to, dst, simd) : EvaluateWalk<false>(to, dst, simd);
  }
  // The spacings are formed once; every point sees the same values as it
  // would through Evaluate(to.X(i)).
  std::int32_t evaluated = 0;
  for (std::int32_t i = 0; i < to.count; ++i) {
    const double x = to.count >= 2 ? to.first + i * step : to.first;
    double y = 0.0;
    if (EvaluateAt(x, h, hh, &y)) {
      dst[i] = y;
      ++evaluated;
    } else {
      dst[i] = 0.0;
    }
  }
  return evaluated;
}

template <bool Ascending>
std::int32_t DLSdSplineCalc::EvaluateWalk(const UniformGrid& to, double* dst, VectorPath simd) const {
  const BlockKernel kernel = PickKernel(simd);
  const double h = m_grid.Spacing();
  const double hh = h * h;
  const double step = to.Spacing();
  const double* v = m_y.data();
  const double* d2 = m_y2.data();
  GridWalk<Ascending> walk(m_grid);
  // Per block: the points are located first, then evaluated together. A
  // point the walk declines goes the per-point way; its lane in the block
  // gets a harmless interval 0 and is overwritten afterwards.
  double xs[kBlock];
  double xk1s[kBlock];
  std::int32_t ks[kBlock];
  std::int32_t own[kBlock];
  double ownY[kBlock];
  std::int32_t evaluated = 0;
  for (std::int32_t i0 = 0; i0 < to.count; i0 += kBlock) {
    const std::int32_t n = std::min(kBlock, to.count - i0);
    std::int32_t owned = 0;
    for (std::int32_t j = 0; j < n; ++j) {
      const std::int32_t i = i0 + j;
      const double x = to.first + i * step;
      xs[j] = x;
      std::int32_t k = 0;
      if (walk.Locate(x, &k)) {
        ks[j] = k;
        xk1s[j] = walk.Next();
        ++evaluated;
        continue;
      }
      double y = 0.0;
      if (EvaluateAt(x, h, hh, &y)) ++evaluated;
      ks[j] = 0;
      xk1s[j] = x;
      own[owned] = j;
      ownY[owned] = y;
      ++owned;
    }
    kernel(xs, xk1s, ks, n, v, d2, h, hh, dst + i0);
    for (std::int32_t o = 0; o < owned; ++o) dst[i0 + own[o]] = ownY[o];
  }
  return evaluated;
}

inline bool DLSdSplineCalc::EvaluateAt(double x, double h, double hh, double* y) const {
  std::int32_t k = 0;
  if (!m_grid.SourceInterval(x, h, &k)) return false;
  const double* v = m_y.data();
  if (k == m_grid.count - 1) {
    *y = v[k];
    return true;
  }
  const double xk1 = m_grid.first + h * (k + 1);
  *y = SplineValue(x, xk1, v, m_y2.data(), k, h, hh);
  return true;
}

}  // namespace nalto
