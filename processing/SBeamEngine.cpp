#include "SBeamEngine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include <nalto/CpuFeatures.h>
#include "TraceOut.h"

#if NALTO_HAS_AVX2_TARGET
#include <immintrin.h>
#elif NALTO_HAS_SSE2
#include <emmintrin.h>
#endif

namespace nalto {

namespace {

// Interferogram points per side for resolution code 1.
constexpr std::int32_t kFullPoints = 16384;
// Points averaged at each end for the linear baseline.
constexpr std::int32_t kBaselinePoints = 128;

// Smallest k with 2^k >= v (v >= 1).
std::int32_t CeilLog2(std::int64_t v) {
  return static_cast<std::int32_t>(std::bit_width(static_cast<std::uint64_t>(v - 1)));
}

// Largest k with 2^k <= v (v >= 1).
std::int32_t FloorLog2(std::int64_t v) {
  return static_cast<std::int32_t>(std::bit_width(static_cast<std::uint64_t>(v))) - 1;
}

// Norton-Beer family: F(x) = c0 + sum_k c_k (1 - x^2)^k.
struct NortonBeer {
  double c[5];
};

const NortonBeer* NortonBeerFor(std::int32_t id) {
  static constexpr NortonBeer kWeak{{0.384093, -0.087577, 0.703484, 0.0, 0.0}};
  static constexpr NortonBeer kMedium{{0.152442, -0.136176, 0.983734, 0.0, 0.0}};
  static constexpr NortonBeer kStrong{{0.045335, 0.0, 0.554883, 0.0, 0.399782}};
  static constexpr NortonBeer kSquared{{0.0, 0.0, 1.0, 0.0, 0.0}};
  switch (id) {
    case APOD_NB_WEAK:
      return &kWeak;
    case APOD_NB_MEDIUM:
      return &kMedium;
    case APOD_NB_STRONG:
      return &kStrong;
    case APOD_NB_SQUARED:
      return &kSquared;
    default:
      return nullptr;
  }
}

double NortonBeerWeight(const NortonBeer& nb, double x) {
  const double u = 1.0 - x * x;
  double f = nb.c[0];
  double power = 1.0;
  for (int k = 1; k <= 4; ++k) {
    power *= u;
    if (nb.c[k] != 0.0) f += nb.c[k] * power;
  }
  return f;
}

// Multiplies v[0 .. N-1] by the Mertz ramp (single-sided) and by window
// `id` around `center` (center >= 0). Every point receives at most one
// factor, so applying this to ones gives the window itself.
void ApplyWindow(double* v, std::int32_t N, std::int32_t b, bool singleSided, std::int32_t n,
                 std::int32_t id) {
  // Mertz ramp: from 0 at the start of the ramp to 1 at the center. A center
  // at the very end (n == N) still gets its ramp: the whole buffer then lies
  // before the center.
  if (singleSided && n > 0 && n <= N) {
    if (b < 1 || b >= n - 1) b = n;
    for (std::int32_t i = 0; i < n - b; ++i) v[i] = 0.0;
    for (std::int32_t i = n - b; i < n; ++i) v[i] *= static_cast<double>(i - (n - b)) / b;
  }

  if (id == APOD_TRIANGULAR) {
    if (!singleSided && n > 0 && n < N) {
      for (std::int32_t i = 0; i < n; ++i) v[i] *= static_cast<double>(i) / n;
    }
    // Right part: down to weight 1/M at the last point, or to 0 when the
    // interferogram is single-sided or N is odd. The loop runs only when
    // N - n >= 2, so M >= 1.
    std::int32_t m = N - n;
    std::int32_t k0 = 1;
    if (singleSided || (N % 2) != 0) {
      m = N - n - 1;
      k0 = 0;
    }
    for (std::int32_t j = N - 1; j >= n + 1; --j) {
      v[j] *= static_cast<double>(k0 + N - 1 - j) / m;
    }
    return;
  }

  if (const NortonBeer* nb = NortonBeerFor(id)) {
    if (!singleSided) {
      const std::int32_t left = std::min(n, N);
      for (std::int32_t i = 0; i < left; ++i) {
        v[i] *= NortonBeerWeight(*nb, static_cast<double>(n - i) / n);
      }
    }
    // A right part of a single point is the center itself: weight F(0) = 1.
    const std::int32_t span = N - n - 1;
    for (std::int32_t j = 0; j < N - n; ++j) {
      const double x = span > 0 ? static_cast<double>(j) / span : 0.0;
      v[n + j] *= NortonBeerWeight(*nb, x);
    }
    return;
  }

  if (id == APOD_HAMMING || id == APOD_HANN) {
    const double a = id == APOD_HAMMING ? 0.54 : 0.5;
    const double bw = id == APOD_HAMMING ? 0.46 : 0.5;
    if (singleSided) {
      const std::int32_t m = N - n;
      if (m >= 2) {
        for (std::int32_t j = 0; j < m; ++j) {
          v[n + j] *= a + bw * std::cos(std::numbers::pi * j / (m - 1));
        }
      }
    } else if (N >= 2) {
      for (std::int32_t i = 0; i < N; ++i) {
        v[i] *= a - bw * std::cos(2.0 * std::numbers::pi * i / (N - 1));
      }
    }
  }
  // APOD_BOXCAR and unknown IDs: no window.
}

inline double MertzValue(double pr, double pi, double qr, double qi, double sides) {
  const double norm = std::sqrt(qr * qr + qi * qi);
  const double v = norm > 0.0 ? (pr * qr + pi * qi) / norm : std::sqrt(pr * pr + pi * pi);
  return sides * v;
}

void MertzPlain(const double* s, const double* q, std::int32_t from, std::int32_t points, double sides,
                double* result) {
  for (std::int32_t j = from; j < points; ++j) {
    result[j] = MertzValue(s[2 * j], s[2 * j + 1], q[2 * j], q[2 * j + 1], sides);
  }
}

std::int32_t CenterburstPlain(const double* x, std::int32_t n) {
  std::int32_t h = 0;
  double peak = std::fabs(x[0]);
  for (std::int32_t i = 1; i < n; ++i) {
    const double a = std::fabs(x[i]);
    if (a > peak) {
      peak = a;
      h = i;
    }
  }
  return h;
}

// The vector paths compute MertzValue's operations lane by lane (square
// roots and quotients are exact-rounded alike; no fused multiply-add).
#if NALTO_HAS_SSE2
void MertzSse2(const double* s, const double* q, std::int32_t points, double sides, double* result) {
  const __m128d zero = _mm_setzero_pd();
  const __m128d vs = _mm_set1_pd(sides);
  std::int32_t j = 0;
  for (; j + 2 <= points; j += 2) {
    const __m128d s0 = _mm_loadu_pd(s + 2 * j);
    const __m128d s1 = _mm_loadu_pd(s + 2 * j + 2);
    const __m128d q0 = _mm_loadu_pd(q + 2 * j);
    const __m128d q1 = _mm_loadu_pd(q + 2 * j + 2);
    const __m128d pr = _mm_unpacklo_pd(s0, s1);
    const __m128d pi = _mm_unpackhi_pd(s0, s1);
    const __m128d qr = _mm_unpacklo_pd(q0, q1);
    const __m128d qi = _mm_unpackhi_pd(q0, q1);
    const __m128d norm = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(qr, qr), _mm_mul_pd(qi, qi)));
    const __m128d proj = _mm_div_pd(_mm_add_pd(_mm_mul_pd(pr, qr), _mm_mul_pd(pi, qi)), norm);
    const __m128d use = _mm_cmpgt_pd(norm, zero);
    __m128d v = proj;
    if (_mm_movemask_pd(use) != 0x3) {
      const __m128d mag = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(pr, pr), _mm_mul_pd(pi, pi)));
      v = _mm_or_pd(_mm_and_pd(use, proj), _mm_andnot_pd(use, mag));
    }
    _mm_storeu_pd(result + j, _mm_mul_pd(vs, v));
  }
  MertzPlain(s, q, j, points, sides, result);
}
#endif

#if NALTO_HAS_AVX2_TARGET
__attribute__((target("avx2"))) void MertzAvx2(const double* s, const double* q, std::int32_t points,
                                               double sides, double* result) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d vs = _mm256_set1_pd(sides);
  std::int32_t j = 0;
  for (; j + 4 <= points; j += 4) {
    const __m256d s0 = _mm256_loadu_pd(s + 2 * j);
    const __m256d s1 = _mm256_loadu_pd(s + 2 * j + 4);
    const __m256d q0 = _mm256_loadu_pd(q + 2 * j);
    const __m256d q1 = _mm256_loadu_pd(q + 2 * j + 4);
    // Lanes hold points 0, 2, 1, 3; the store puts them back in order.
    const __m256d pr = _mm256_unpacklo_pd(s0, s1);
    const __m256d pi = _mm256_unpackhi_pd(s0, s1);
    const __m256d qr = _mm256_unpacklo_pd(q0, q1);
    const __m256d qi = _mm256_unpackhi_pd(q0, q1);
    const __m256d norm = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(qr, qr), _mm256_mul_pd(qi, qi)));
    const __m256d proj = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(pr, qr), _mm256_mul_pd(pi, qi)), norm);
    // The magnitude only where a point takes it: nearly every phase value
    // has a direction.
    const __m256d directed = _mm256_cmp_pd(norm, zero, _CMP_GT_OQ);
    __m256d v = proj;
    if (_mm256_movemask_pd(directed) != 0xF) {
      const __m256d mag = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(pr, pr), _mm256_mul_pd(pi, pi)));
      v = _mm256_blendv_pd(mag, proj, directed);
    }
    _mm256_storeu_pd(result + j, _mm256_permute4x64_pd(_mm256_mul_pd(vs, v), 0xD8));
  }
  MertzPlain(s, q, j, points, sides, result);
}

// The first largest |x|: the largest magnitude (a NaN is never larger than
// anything, and the max below keeps the running value when it meets one),
// then its first occurrence. A NaN at x[0] is the plain scan's peak that
// nothing exceeds.
__attribute__((target("avx2"))) std::int32_t CenterburstAvx2(const double* x, std::int32_t n) {
  if (n < 8 || std::isnan(x[0])) return CenterburstPlain(x, n);
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d m = _mm256_set1_pd(std::fabs(x[0]));
  std::int32_t i = 0;
  for (; i + 4 <= n; i += 4) m = _mm256_max_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(x + i)), m);
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, m);
  double peak = lanes[0];
  for (int l = 1; l < 4; ++l) peak = lanes[l] > peak ? lanes[l] : peak;
  for (; i < n; ++i) peak = std::fabs(x[i]) > peak ? std::fabs(x[i]) : peak;
  const __m256d vp = _mm256_set1_pd(peak);
  std::int32_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const int hit =
        _mm256_movemask_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(x + j)), vp, _CMP_EQ_OQ));
    if (hit) return j + __builtin_ctz(static_cast<unsigned>(hit));
  }
  for (; j < n; ++j) {
    if (std::fabs(x[j]) == peak) return j;
  }
  return 0;
}

#endif

}  // namespace

std::int32_t SBeamEngine::FindCenterburst(const double* x, std::int32_t n, [[maybe_unused]] VectorPath simd) {
#if NALTO_HAS_AVX2_TARGET
  if (simd == VectorPath::kAvx2 && CpuFeatures::HasAvx2()) return CenterburstAvx2(x, n);
#endif
  return CenterburstPlain(x, n);
}

void SBeamEngine::MertzCombine(const double* s, const double* q, std::int32_t points, double sides,
                               double* result, [[maybe_unused]] VectorPath simd) {
#if NALTO_HAS_AVX2_TARGET
  if (simd == VectorPath::kAvx2 && CpuFeatures::HasAvx2()) {
    MertzAvx2(s, q, points, sides, result);
    return;
  }
#endif
#if NALTO_HAS_SSE2
  if (simd != VectorPath::kPlain) {
    MertzSse2(s, q, points, sides, result);
    return;
  }
#endif
  MertzPlain(s, q, 0, points, sides, result);
}

SBeamEngine::SBeamEngine() = default;

SBeamEngine::~SBeamEngine() = default;

SBeamEngine& SBeamEngine::Process() {
  // Never destroyed: single-beam filters may end while the process exits.
  static SBeamEngine* engine = new SBeamEngine;
  return *engine;
}

void SBeamEngine::FreeAll() {
  m_bInit = false;
  m_nResultPts = 0;
  m_nPhaseCap = 0;
  std::vector<double>().swap(m_result);
  std::vector<double>().swap(m_phase);
  std::vector<double>().swap(m_phaseRot);
  std::vector<double>().swap(m_work);
  std::vector<double>().swap(m_work2);
  std::vector<double>().swap(m_fft);
  m_pFftCalc1.reset();
  m_pFftCalc2.reset();
  for (WindowCache& c : m_caches) {
    c.valid = false;
    std::vector<double>().swap(c.window);
  }
  for (int i = 0; i < 2; ++i) {
    m_memoNext[i] = 0;
    for (WindowCache& m : m_memo[i]) {
      m.valid = false;
      std::vector<double>().swap(m.window);
    }
  }
}

bool SBeamEngine::Grow(std::vector<double>& buffer, std::int32_t points) {
  if (buffer.size() >= static_cast<std::size_t>(points)) return true;
  try {
    buffer.resize(static_cast<std::size_t>(points));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::int32_t SBeamEngine::DLSCompute_Init(std::int32_t a, std::int32_t b, std::int32_t c) {
  if (a < 1 || a > kFullPoints || b < 1 || b > 65536 || c < 0 || c > 6) {
    TraceOut("Error: DLSCompute_Init(): invalid sizes (%d, %d, %d)\n", a, b, c);
    return -1;
  }
  FreeAll();
  // R = 2^(ceil(log2(16384/a)) + c): the smallest k with 2^k >= 16384/a.
  std::int32_t k = 0;
  while (static_cast<double>(std::int64_t{1} << k) < static_cast<double>(kFullPoints) / a) ++k;
  const std::int32_t r = std::int32_t{1} << (k + c);
  const std::int32_t w = r + 3 * b;
  const std::int32_t fftPoints = std::int32_t{1} << (CeilLog2(w) + 1);
  const std::int32_t calcPoints = std::int32_t{1} << (FloorLog2(w - 1) + 1);
  try {
    m_result.resize(static_cast<std::size_t>(r));
    m_phase.resize(static_cast<std::size_t>(2 * b));
    m_phaseRot.resize(static_cast<std::size_t>(2 * b));
    m_work.resize(static_cast<std::size_t>(w));
    m_work2.resize(static_cast<std::size_t>(w));
    m_fft.resize(static_cast<std::size_t>(fftPoints));
    m_caches[APOD_CACHE_PHASE].window.resize(static_cast<std::size_t>(2 * b));
    m_caches[APOD_CACHE_MAIN].window.resize(static_cast<std::size_t>(w));
    m_pFftCalc1 = std::make_unique<RealFft>(calcPoints);
    m_pFftCalc2 = std::make_unique<RealFft>(calcPoints);
  } catch (const std::bad_alloc&) {
    FreeAll();
    TraceOut("Error: DLSCompute_Init(): Memory allocation failed\n");
    return -1;
  }
  if (m_pFftCalc1->MaxPoints() != calcPoints || m_pFftCalc2->MaxPoints() != calcPoints) {
    FreeAll();
    TraceOut("Error: DLSCompute_Init(): Memory allocation failed\n");
    return -1;
  }
  m_nPhaseCap = b;
  m_bInit = true;

  const std::size_t doubles = m_result.size() + m_phase.size() + m_phaseRot.size() + m_work.size() +
                              m_work2.size() + m_fft.size() + m_caches[0].window.size() +
                              m_caches[1].window.size();
  const std::size_t bytes = doubles * sizeof(double) + m_pFftCalc1->WorkBytes() + m_pFftCalc2->WorkBytes();
  TraceOut("DLSCompute_Init(): Allocated %d B (%0.2f MB)\n", static_cast<int>(bytes),
           static_cast<double>(bytes) / (1024.0 * 1024.0));
  return 0;
}

void SBeamEngine::DLSCompute_End() {
  FreeAll();
  TraceOut("DLSCompute_End(): finished\n");
}

std::int32_t SBeamEngine::DLSSetSettings(const DLSSettings* settings) {
  if (!settings) return -1;
  const std::int32_t bytes = std::clamp<std::int32_t>(settings->Size, 0, sizeof(DLSSettings));
  std::memcpy(&m_settings, settings, static_cast<std::size_t>(bytes));
  return 0;
}

std::int32_t SBeamEngine::AutoResolution(std::int32_t code, std::int64_t a) {
  if (code >= 0) return code;
  if (a < 1) a = 1;
  if (code == -3) return static_cast<std::int32_t>(kFullPoints / a);
  if (code == -2) return static_cast<std::int32_t>((kFullPoints + a - 1) / a);
  std::int64_t c = 64;
  std::int32_t r = 256;
  if (code == -4) {
    do {
      c *= 2;
      if (c >= a) return r;
      r /= 2;
    } while (r >= 1);
    return r;
  }
  while (2 * c < a) {
    r /= 2;
    c *= 2;
    if (r < 1) break;
  }
  return a - c <= 0 ? r : r / 2;
}

void SBeamEngine::CorrectOffset(double* v, std::int32_t n, std::int32_t type) {
  if (!v || n < 1) return;
  // A line needs points beyond the two end blocks; shorter data gets the mean.
  if (type == 2 && n <= kBaselinePoints) type = 1;
  if (type == 1) {
    double sum = 0.0;
    for (std::int32_t i = 0; i < n; ++i) sum += v[i];
    const double mean = sum / n;
    if (mean != 0.0) {
      for (std::int32_t i = 0; i < n; ++i) v[i] -= mean;
    }
  } else if (type == 2) {
    double head = 0.0;
    double tail = 0.0;
    for (std::int32_t i = 0; i < kBaselinePoints; ++i) {
      head += v[i];
      tail += v[n - kBaselinePoints + i];
    }
    double base = head / kBaselinePoints;
    const double slope = (tail / kBaselinePoints - base) / (n - kBaselinePoints);
    base -= (kBaselinePoints / 2) * slope;
    for (std::int32_t i = 0; i < n; ++i) v[i] -= base + slope * i;
  }
}

std::int32_t SBeamEngine::Apodize(bool useCache, double* values, double* out, std::int32_t N,
                                  std::int32_t rampWidth, bool singleSided, std::int32_t cacheIndex,
                                  std::int32_t center, std::int32_t windowID) {
  if (!values || N < 1 || center < 0) return -1;
  double* target = out ? out : values;
  if (!useCache) {
    if (target != values) std::copy(values, values + N, target);
    ApplyWindow(target, N, rampWidth, singleSided, center, windowID);
    return 0;
  }
  const double* window = CachedWindow(cacheIndex, {N, rampWidth, singleSided, center, windowID});
  if (!window) return -1;
  for (std::int32_t i = 0; i < N; ++i) target[i] = values[i] * window[i];
  return 0;
}

const double* SBeamEngine::ComputeWindow(std::int32_t cacheIndex, const WindowKey& key) {
  const WindowCache& cache = m_caches[cacheIndex];
  if (cache.valid && cache.key == key) return cache.window.data();
  for (const WindowCache& m : m_memo[cacheIndex]) {
    if (m.valid && m.key == key) return m.window.data();
  }
  const double* window = CachedWindow(cacheIndex, key);
  if (!window) return nullptr;
  // Remembered in the next slot; without memory for it the window is
  // simply not remembered.
  WindowCache& m = m_memo[cacheIndex][m_memoNext[cacheIndex]];
  m_memoNext[cacheIndex] = (m_memoNext[cacheIndex] + 1) % kMemoSlots;
  m.valid = false;
  if (Grow(m.window, key.n)) {
    std::copy(window, window + key.n, m.window.begin());
    m.key = key;
    m.valid = true;
  }
  return window;
}

const double* SBeamEngine::CachedWindow(std::int32_t cacheIndex, const WindowKey& key) {
  if (cacheIndex != APOD_CACHE_PHASE && cacheIndex != APOD_CACHE_MAIN) return nullptr;
  WindowCache& cache = m_caches[cacheIndex];
  if (!cache.valid || cache.key != key) {
    cache.valid = false;
    if (static_cast<std::size_t>(key.n) > cache.window.size()) {
      TraceOut("Error: APODCACHE::fill() is trying to set larger size than pre-allocated\n");
      if (!Grow(cache.window, key.n)) return nullptr;
    }
    std::fill(cache.window.begin(), cache.window.begin() + key.n, 1.0);
    const std::int32_t p = key.apodFrom;
    if (p >= 0 && p < key.n && 2 * p < key.n) {
      // The apodization measured from the centerburst, the same at equal
      // distances on both sides, times the Mertz ramp across the
      // centerburst: the ramp's two sides add up to 1, so the line shape is
      // the window's over the whole retardation, whatever share of it the
      // ramp takes.
      double* w = cache.window.data();
      ApplyWindow(w + p, key.n - p, 0, true, 0, key.windowID);
      for (std::int32_t i = 0; i < p; ++i) w[i] = w[2 * p - i];
      ApplyWindow(w, key.n, key.rampWidth, true, key.center, APOD_BOXCAR);
    } else {
      ApplyWindow(cache.window.data(), key.n, key.rampWidth, key.singleSided, key.center, key.windowID);
    }
    cache.key = key;
    cache.valid = true;
  }
  return cache.window.data();
}

std::int32_t SBeamEngine::DLSCompute(const double* x, std::int32_t n, std::int32_t* count) {
  if (count) *count = 0;
  m_nResultPts = 0;
  if (!x || n < 1) return 0;
  if (!m_bInit) {
    TraceOut("Error: pFftCalc1 points to an invalid object\n");
    return -2;
  }
  const DLSSettings s = m_settings;
  const bool singleSided = s.SingleSided != 0;

  // Centerburst: the first largest magnitude.
  const std::int32_t h = FindCenterburst(x, n);

  // Settings the buffers cannot take are traced here and fail after the
  // phase-type check, so that a phase type other than 1 always gives -1.
  bool bad = false;
  std::int32_t r = s.Resolution;
  if (r < 0) {
    // The automatic codes run out of codes for very long interferograms:
    // those get the finest resolution.
    r = std::max(AutoResolution(r, std::int64_t{n} - h + 1), 1);
  } else if (r == 0) {
    TraceOut("Error: DLSCompute(): Resolution 0 is not a resolution\n");
    bad = true;
  }
  const std::int32_t pts = r > 0 ? kFullPoints / r : 0;
  const std::int32_t e = s.PhasePts;
  if (e > m_nPhaseCap) {
    TraceOut("Error: Phase Points is more than pre-allocated\n");
    bad = true;
  } else if (e < 1) {
    TraceOut("Error: DLSCompute(): Phase Points %d is not valid\n", e);
    bad = true;
  } else if (!bad && pts < e) {
    // The phase interferogram must lie inside the cut range.
    TraceOut("Error: DLSCompute(): Phase Points %d exceed the %d points of the resolution\n", e, pts);
    bad = true;
  }
  if (s.PhaseType != 1) return -1;
  if (bad) return -2;

  // Cut range x[m .. m+nn-1] with the centerburst at p.
  const std::int64_t m = singleSided ? std::int64_t{h} - e : std::int64_t{h} - pts;
  const std::int32_t nn = singleSided ? pts + e : 2 * pts;
  const std::int32_t p = static_cast<std::int32_t>(h - m);

  // FFT size. With pts >= e and no negative zero fill, both the cut range
  // (nn <= G) and the phase interferogram (2e <= G) fit.
  if (s.ZeroFill < 0) {
    TraceOut("Error: DLSCompute(): Zero fill %d is not valid\n", s.ZeroFill);
    return -2;
  }
  const std::int64_t expo = std::int64_t{singleSided ? CeilLog2(pts) + 1 : CeilLog2(nn)} + s.ZeroFill;
  if (expo > FloorLog2(m_pFftCalc1->MaxPoints()) || !m_pFftCalc1->Plan(std::int32_t{1} << expo)) {
    TraceOut("Error: pFftCalc1 points to an invalid object\n");
    return -2;
  }
  const std::int32_t g = std::int32_t{1} << expo;
  if (!m_pFftCalc2->Plan(g)) {
    TraceOut("Error: pFftCalc2 points to an invalid object\n");
    return -2;
  }
  const std::int32_t points = g / 2;

  if (static_cast<std::size_t>(nn) > m_work.size()) {
    TraceOut("Warning: DLSCompute(): work buffers grown to %d points\n", nn);
    if (!Grow(m_work, nn)) {
      TraceOut("Error: DLSCompute(): Memory allocation failed\n");
      return -2;
    }
  }
  if (static_cast<std::size_t>(points) > m_result.size()) {
    TraceOut("Error: Single-Beam buffer (sb_result) does not have enough points\n");
    if (!Grow(m_result, points)) {
      TraceOut("Error: DLSCompute(): Memory allocation failed\n");
      return -2;
    }
  }

  // Cut, with zeros where the range leaves the data. Without an offset
  // correction a cut that lies wholly inside the data is read in place.
  const bool corrects = s.OffsetCorr == 1 || s.OffsetCorr == 2;
  const bool inPlace = !corrects && m >= 0 && m + nn <= n;
  const double* work = inPlace ? x + m : m_work.data();
  if (!inPlace) {
    double* cut = m_work.data();
    const std::int64_t from = std::max<std::int64_t>(m, 0);
    const std::int64_t to = std::min<std::int64_t>(m + nn, n);  // exclusive
    const std::int32_t lead = static_cast<std::int32_t>(std::min<std::int64_t>(from - m, nn));
    std::fill(cut, cut + lead, 0.0);
    std::int32_t filled = lead;
    if (to > from) {
      std::copy(x + from, x + to, cut + lead);
      filled += static_cast<std::int32_t>(to - from);
    }
    std::fill(cut + filled, cut + nn, 0.0);
    CorrectOffset(cut, nn, s.OffsetCorr);
  }

  // Phase interferogram: 2e points around the centerburst, apodized
  // double-sided, rotated to start at the center. Main window:
  // single-sided, the Mertz ramp up to 2e and the window from there;
  // double-sided, the window centred on the centerburst. Both are windowed
  // straight into the transform buffers, each rotated so that the
  // centerburst is at point 0 (the same products as windowing first and
  // rotating after).
  const double* phaseWindow = ComputeWindow(APOD_CACHE_PHASE, {2 * e, 0, false, e, s.PhaseApod});
  const std::int32_t center = singleSided ? 2 * e : p;
  const double* mainWindow =
      phaseWindow
          ? ComputeWindow(APOD_CACHE_MAIN, {nn, 2 * e, singleSided, center, s.Apod, singleSided ? p : -1})
          : nullptr;
  if (!mainWindow) {
    TraceOut("Error: DLSCompute(): Memory allocation failed\n");
    return -2;
  }
  double* spectrum = m_fft.data();
  double* phs = spectrum + g;
  for (std::int32_t i = 0; i < e; ++i) phs[i] = work[p + i] * phaseWindow[e + i];
  std::fill(phs + e, phs + (g - e), 0.0);
  for (std::int32_t i = 0; i < e; ++i) phs[g - e + i] = work[p - e + i] * phaseWindow[i];
  for (std::int32_t i = p; i < nn; ++i) spectrum[i - p] = work[i] * mainWindow[i];
  std::fill(spectrum + (nn - p), spectrum + (g - p), 0.0);
  for (std::int32_t i = 0; i < p; ++i) spectrum[g - p + i] = work[i] * mainWindow[i];
  if (!m_pFftCalc1->Forward(spectrum, g)) {
    TraceOut("Error: pFftCalc1 points to an invalid object\n");
    return -2;
  }
  if (!m_pFftCalc2->Forward(phs, g)) {
    TraceOut("Error: pFftCalc2 points to an invalid object\n");
    return -2;
  }

  // Mertz combination: the spectrum projected onto the phase direction.
  // Where the phase spectrum is exactly 0 its direction is undefined and
  // the magnitude is taken.
  MertzCombine(spectrum, phs, points, singleSided ? 2.0 : 1.0, m_result.data());
  m_nResultPts = points;
  if (count) *count = points;
  return points;
}

std::int32_t SBeamEngine::DLSGetResult(double* dst, std::int32_t wanted) const {
  if (m_result.empty()) return -1;
  if (wanted <= 0) return m_nResultPts;
  if (!dst) return 0;
  const std::int32_t k = std::min(wanted, m_nResultPts);
  std::copy(m_result.data(), m_result.data() + k, dst);
  return k;
}

std::int32_t DLSCompute_Init(std::int32_t a, std::int32_t b, std::int32_t c) {
  return SBeamEngine::Process().DLSCompute_Init(a, b, c);
}

void DLSCompute_End() { SBeamEngine::Process().DLSCompute_End(); }

std::int32_t DLSSetSettings(const DLSSettings* settings) {
  return SBeamEngine::Process().DLSSetSettings(settings);
}

std::int32_t DLSCompute(const double* x, std::int32_t n, std::int32_t* count) {
  return SBeamEngine::Process().DLSCompute(x, n, count);
}

std::int32_t DLSGetResult(double* dst, std::int32_t wanted) {
  return SBeamEngine::Process().DLSGetResult(dst, wanted);
}

std::int32_t Apodize(bool useCache, double* values, double* out, std::int32_t N, std::int32_t rampWidth,
                     bool singleSided, std::int32_t cacheIndex, std::int32_t center, std::int32_t windowID) {
  return SBeamEngine::Process().Apodize(useCache, values, out, N, rampWidth, singleSided, cacheIndex, center,
                                        windowID);
}

}  // namespace nalto
