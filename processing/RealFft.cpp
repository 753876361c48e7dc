#include "RealFft.h"

#include <cmath>
#include <new>
#include <numbers>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The real transform of G points runs as a complex transform of H = G/2
// points over z[t] = x[2t] + i*x[2t+1], followed by the split step
//   E[k] = (Z[k] + conj(Z[H-k])) / 2      (transform of the even samples)
//   O[k] = (Z[k] - conj(Z[H-k])) / 2i     (transform of the odd samples)
//   X[k] = E[k] + W^k O[k],  X[H-k] = conj(E[k] - W^k O[k]),  W = e^(-2 pi i/G)
//
// The complex transform is a Stockham autosort FFT: decimation in frequency
// by 4 (a final stage by 2 when log2 H is odd), each stage reading one buffer
// and writing the other in natural order, so that no bit reversal is
// needed. A stage of sub-length n and stride s (n * s = H), with m = n/4 and
// w = e^(-2 pi i/n), takes for every p < m and q < s the four values
//   a, b, c, d = x[q + s(p + j m)], j = 0 .. 3
// and writes
//   y[q + s(4p + 0)] = (a + c) + (b + d)
//   y[q + s(4p + 1)] = w^p  ((a - c) - i (b - d))
//   y[q + s(4p + 2)] = w^2p ((a + c) - (b + d))
//   y[q + s(4p + 3)] = w^3p ((a - c) + i (b - d))
// The next stage works on y with n/4 and 4s. w_n^p is W_H^(p H/n), so one
// table of W_H^k, W_H^2k, W_H^3k for k < H/4 serves every stage.

namespace {

int Log2OfPowerOfTwo(std::int32_t v) {
  int k = 0;
  while ((std::int32_t{1} << k) < v) ++k;
  return k;
}

bool IsPowerOfTwo(std::int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// A twiddle factor w = wr + i wi is stored as four doubles {wr, wr, -wi, wi},
// the form the complex product below takes.
constexpr std::size_t kTwiddleDoubles = 4;

void StoreTwiddle(double* t, double angle) {
  const double wr = std::cos(angle);
  const double wi = std::sin(angle);
  t[0] = wr;
  t[1] = wr;
  t[2] = -wi;
  t[3] = wi;
}

// --- complex arithmetic on one value held as (re, im) ----------------------

#if defined(__SSE2__)

using Cx = __m128d;

inline Cx Load(const double* p) { return _mm_loadu_pd(p); }
inline void Store(double* p, Cx v) { _mm_storeu_pd(p, v); }
inline Cx Add(Cx a, Cx b) { return _mm_add_pd(a, b); }
inline Cx Sub(Cx a, Cx b) { return _mm_sub_pd(a, b); }
inline Cx Half(Cx a) { return _mm_mul_pd(a, _mm_set1_pd(0.5)); }
// -i a = (im, -re)
inline Cx MulNegI(Cx a) {
  const Cx swapped = _mm_shuffle_pd(a, a, 1);
  return _mm_xor_pd(swapped, _mm_set_pd(-0.0, 0.0));
}
inline Cx Conj(Cx a) { return _mm_xor_pd(a, _mm_set_pd(-0.0, 0.0)); }
// w a with w in the stored form: {wr, wr} a + {-wi, wi} (im, re).
inline Cx Mul(const double* w, Cx a) {
  const Cx swapped = _mm_shuffle_pd(a, a, 1);
  return _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(w), a), _mm_mul_pd(_mm_loadu_pd(w + 2), swapped));
}

#else

struct Cx {
  double re;
  double im;
};

inline Cx Load(const double* p) { return {p[0], p[1]}; }
inline void Store(double* p, Cx v) {
  p[0] = v.re;
  p[1] = v.im;
}
inline Cx Add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx Sub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx Half(Cx a) { return {a.re * 0.5, a.im * 0.5}; }
inline Cx MulNegI(Cx a) { return {a.im, -a.re}; }
inline Cx Conj(Cx a) { return {a.re, -a.im}; }
inline Cx Mul(const double* w, Cx a) {
  const double re = w[0] * a.re;
  const double im = w[1] * a.im;
  const double re2 = w[2] * a.im;
  const double im2 = w[3] * a.re;
  return {re + re2, im + im2};
}

#endif

// One radix-4 stage: x -> y, sub-length n = 4m, stride s, twiddles of
// index p at table + p * step entries.
void Radix4Stage(const double* x, double* y, std::int32_t m, std::int32_t s, const double* table,
                 std::int32_t step) {
  const std::size_t sm = static_cast<std::size_t>(s) * static_cast<std::size_t>(m);
  for (std::int32_t p = 0; p < m; ++p) {
    const double* x0 = x + 2 * static_cast<std::size_t>(s) * static_cast<std::size_t>(p);
    const double* x1 = x0 + 2 * sm;
    const double* x2 = x1 + 2 * sm;
    const double* x3 = x2 + 2 * sm;
    double* y0 = y + 2 * static_cast<std::size_t>(s) * (4 * static_cast<std::size_t>(p));
    double* y1 = y0 + 2 * static_cast<std::size_t>(s);
    double* y2 = y1 + 2 * static_cast<std::size_t>(s);
    double* y3 = y2 + 2 * static_cast<std::size_t>(s);
    if (p == 0) {
      for (std::int32_t q = 0; q < s; ++q) {
        const std::size_t o = 2 * static_cast<std::size_t>(q);
        const Cx a = Load(x0 + o), b = Load(x1 + o), c = Load(x2 + o), d = Load(x3 + o);
        const Cx apc = Add(a, c), amc = Sub(a, c), bpd = Add(b, d), jbmd = MulNegI(Sub(b, d));
        Store(y0 + o, Add(apc, bpd));
        Store(y1 + o, Add(amc, jbmd));
        Store(y2 + o, Sub(apc, bpd));
        Store(y3 + o, Sub(amc, jbmd));
      }
      continue;
    }
    const double* w1 = table + 3 * kTwiddleDoubles * static_cast<std::size_t>(p) * static_cast<std::size_t>(step);
    const double* w2 = w1 + kTwiddleDoubles;
    const double* w3 = w2 + kTwiddleDoubles;
    for (std::int32_t q = 0; q < s; ++q) {
      const std::size_t o = 2 * static_cast<std::size_t>(q);
      const Cx a = Load(x0 + o), b = Load(x1 + o), c = Load(x2 + o), d = Load(x3 + o);
      const Cx apc = Add(a, c), amc = Sub(a, c), bpd = Add(b, d), jbmd = MulNegI(Sub(b, d));
      Store(y0 + o, Add(apc, bpd));
      Store(y1 + o, Mul(w1, Add(amc, jbmd)));
      Store(y2 + o, Mul(w2, Sub(apc, bpd)));
      Store(y3 + o, Mul(w3, Sub(amc, jbmd)));
    }
  }
}

// The last stage when log2 H is odd: sub-length 2, stride s = H/2.
void Radix2Stage(const double* x, double* y, std::int32_t s) {
  const double* x1 = x + 2 * static_cast<std::size_t>(s);
  double* y1 = y + 2 * static_cast<std::size_t>(s);
  for (std::int32_t q = 0; q < s; ++q) {
    const std::size_t o = 2 * static_cast<std::size_t>(q);
    const Cx a = Load(x + o), b = Load(x1 + o);
    Store(y + o, Add(a, b));
    Store(y1 + o, Sub(a, b));
  }
}

}  // namespace

struct RealFft::SizePlan {
  explicit SizePlan(std::int32_t points) : half(points / 2) {
    const std::int32_t quarter = half / 4;
    // W_H^k, W_H^2k, W_H^3k for k < H/4 (none for H = 2).
    stages.resize(3 * kTwiddleDoubles * static_cast<std::size_t>(quarter));
    for (std::int32_t k = 0; k < quarter; ++k) {
      for (std::int32_t j = 1; j <= 3; ++j) {
        // j*k stays below H: every angle comes from an exact integer ratio.
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(j * k) / static_cast<double>(half);
        StoreTwiddle(stages.data() + kTwiddleDoubles * (3 * static_cast<std::size_t>(k) + (j - 1)), angle);
      }
    }
    // W_G^k for the split step, k = 0 .. H/2.
    split.resize(kTwiddleDoubles * (static_cast<std::size_t>(half / 2) + 1));
    for (std::int32_t k = 0; k <= half / 2; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(points);
      StoreTwiddle(split.data() + kTwiddleDoubles * static_cast<std::size_t>(k), angle);
    }
  }

  // Complex transform of z[0 .. H-1] (interleaved re, im), using `other`
  // (H complex values) as the second buffer. Returns the buffer that holds
  // the result: z or other.
  double* Transform(double* z, double* other) const {
    double* src = z;
    double* dst = other;
    std::int32_t n = half;
    std::int32_t s = 1;
    while (n >= 4) {
      Radix4Stage(src, dst, n / 4, s, stages.data(), half / n);
      std::swap(src, dst);
      n /= 4;
      s *= 4;
    }
    if (n == 2) {
      Radix2Stage(src, dst, s);
      std::swap(src, dst);
    }
    return src;
  }

  std::int32_t half;
  std::vector<double> stages;
  std::vector<double> split;
};

RealFft::RealFft(std::int32_t maxPoints) {
  std::int32_t cap = 2;
  while (cap < (std::int32_t{1} << kMaxLog2) && cap * 2 <= maxPoints) cap *= 2;
  try {
    m_scratch.resize(static_cast<std::size_t>(cap));
    m_nMaxPoints = cap;
  } catch (const std::bad_alloc&) {
    m_nMaxPoints = 0;
  }
}

RealFft::~RealFft() = default;

std::size_t RealFft::WorkBytes() const { return m_scratch.size() * sizeof(double); }

bool RealFft::CanTake(std::int32_t points) const {
  return points >= 2 && IsPowerOfTwo(points) && points <= m_nMaxPoints;
}

bool RealFft::Plan(std::int32_t points) {
  if (!CanTake(points)) return false;
  if (points == 2) return true;  // done directly, no plan needed
  std::unique_ptr<SizePlan>& slot = m_plans[static_cast<std::size_t>(Log2OfPowerOfTwo(points))];
  if (slot) return true;
  try {
    slot = std::make_unique<SizePlan>(points);
  } catch (const std::bad_alloc&) {
    slot.reset();
    return false;
  }
  return true;
}

bool RealFft::Forward(double* data, std::int32_t points) {
  if (!data || !Plan(points)) return false;
  if (points == 2) {
    const double a = data[0];
    const double b = data[1];
    data[0] = a + b;
    data[1] = a - b;
    return true;
  }
  const SizePlan& plan = *m_plans[static_cast<std::size_t>(Log2OfPowerOfTwo(points))];
  const std::int32_t h = plan.half;
  // Z may be the data itself: each step of the split reads Z[k] and Z[H-k]
  // before it writes bins k and H-k, which occupy the same doubles.
  const double* z = plan.Transform(data, m_scratch.data());

  const double z0r = z[0];
  const double z0i = z[1];
  data[0] = z0r + z0i;
  data[1] = z0r - z0i;
  const double* w = plan.split.data();
  for (std::int32_t k = 1; 2 * k <= h; ++k) {
    const std::size_t lo = 2 * static_cast<std::size_t>(k);
    const std::size_t hi = 2 * static_cast<std::size_t>(h - k);
    const Cx zk = Load(z + lo);
    const Cx zc = Conj(Load(z + hi));
    const Cx even = Half(Add(zk, zc));
    const Cx odd = MulNegI(Half(Sub(zk, zc)));  // (Z[k] - conj(Z[H-k])) / 2i
    const Cx t = Mul(w + kTwiddleDoubles * static_cast<std::size_t>(k), odd);
    Store(data + lo, Add(even, t));
    if (2 * k != h) Store(data + hi, Conj(Sub(even, t)));
  }
  return true;
}
