#include "RealFft.h"

#include <bit>
#include <cmath>
#include <new>
#include <numbers>
#include <utility>
#include <vector>

#include "RealFftAvx2.h"

#if NALTO_HAS_SSE2
#include <emmintrin.h>
#endif

namespace nalto {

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
//
// The AVX2 path runs pairs of stages as one pass (a radix-16 pass) for
// H <= 2048: the 16 values x[q + s(p' + k m')], k < 16, m' = n/16, are all
// the first stage needs for p = p' + j' m' (j' < 4) and give all the second
// stage needs for p' and q' = q + s j (j < 4). The values stay in registers
// between the two stages, so the pass does exactly the arithmetic of the two
// stages it replaces with half the memory traffic. (With 16 registers of one
// value each, the SSE2 and plain forms spill more than they save, so they
// stay with single stages.)
//
// Every path (plain, SSE2, AVX2) evaluates the same expressions in the same
// order, with no fused multiply-add, so they agree to the last bit.
//
// The inverse runs the split step backwards: from the packed bins X[k] it
// forms Y[k] = 2 (E[k] + i O[k]), the transform of G/H times the wanted
// z[t], with E[k] = (X[k] + conj(X[H-k])) / 2 and
// O[k] = (X[k] - conj(X[H-k])) conj(W^k) / 2. The sum
// z[t] = sum_k Y[k] e^(+2 pi i k t/H) is conj of the forward complex
// transform of conj(Y), so the same passes serve; the conjugations are sign
// changes and exact. The merge step is the same scalar code on every path.

namespace {

bool IsPowerOfTwo(std::int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

// A twiddle factor w = wr + i wi is stored as four doubles {wr, wr, -wi, wi},
// the form the complex product below takes.
constexpr std::size_t kTwiddleDoubles = 4;

constexpr std::align_val_t kScratchAlignment{64};

void StoreTwiddle(double* t, double angle) {
  const double wr = std::cos(angle);
  const double wi = std::sin(angle);
  t[0] = wr;
  t[1] = wr;
  t[2] = -wi;
  t[3] = wi;
}

// --- complex arithmetic on one value held as (re, im) ----------------------

struct PlainOps {
  struct Cx {
    double re;
    double im;
  };
  static Cx Load(const double* p) { return {p[0], p[1]}; }
  static void Store(double* p, Cx v) {
    p[0] = v.re;
    p[1] = v.im;
  }
  static Cx Add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
  static Cx Sub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
  static Cx Half(Cx a) { return {a.re * 0.5, a.im * 0.5}; }
  static Cx MulNegI(Cx a) { return {a.im, -a.re}; }
  static Cx Conj(Cx a) { return {a.re, -a.im}; }
  // w a with w in the stored form.
  static Cx Mul(const double* w, Cx a) {
    const double re = w[0] * a.re;
    const double im = w[1] * a.im;
    const double re2 = w[2] * a.im;
    const double im2 = w[3] * a.re;
    return {re + re2, im + im2};
  }
};

#if NALTO_HAS_SSE2
struct Sse2Ops {
  using Cx = __m128d;
  static Cx Load(const double* p) { return _mm_loadu_pd(p); }
  static void Store(double* p, Cx v) { _mm_storeu_pd(p, v); }
  static Cx Add(Cx a, Cx b) { return _mm_add_pd(a, b); }
  static Cx Sub(Cx a, Cx b) { return _mm_sub_pd(a, b); }
  static Cx Half(Cx a) { return _mm_mul_pd(a, _mm_set1_pd(0.5)); }
  // -i a = (im, -re)
  static Cx MulNegI(Cx a) {
    const Cx swapped = _mm_shuffle_pd(a, a, 1);
    return _mm_xor_pd(swapped, _mm_set_pd(-0.0, 0.0));
  }
  static Cx Conj(Cx a) { return _mm_xor_pd(a, _mm_set_pd(-0.0, 0.0)); }
  // w a with w in the stored form: {wr, wr} a + {-wi, wi} (im, re).
  static Cx Mul(const double* w, Cx a) {
    const Cx swapped = _mm_shuffle_pd(a, a, 1);
    return _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(w), a), _mm_mul_pd(_mm_loadu_pd(w + 2), swapped));
  }
};
#endif

template <class Ops>
struct Kernels {
  using Cx = typename Ops::Cx;

  // The radix-4 butterfly without twiddles, outputs in index order.
  static void Butterfly(Cx a, Cx b, Cx c, Cx d, Cx* out) {
    const Cx apc = Ops::Add(a, c), amc = Ops::Sub(a, c), bpd = Ops::Add(b, d);
    const Cx jbmd = Ops::MulNegI(Ops::Sub(b, d));
    out[0] = Ops::Add(apc, bpd);
    out[1] = Ops::Add(amc, jbmd);
    out[2] = Ops::Sub(apc, bpd);
    out[3] = Ops::Sub(amc, jbmd);
  }
  // Outputs 1..3 times w^p, w^2p, w^3p (three stored twiddles from w).
  static void Twiddle(const double* w, Cx* out) {
    out[1] = Ops::Mul(w, out[1]);
    out[2] = Ops::Mul(w + kTwiddleDoubles, out[2]);
    out[3] = Ops::Mul(w + 2 * kTwiddleDoubles, out[3]);
  }

  // One radix-4 stage: x -> y, sub-length n = 4m, stride s, twiddles of
  // index p at table + p * step entries.
  static void Radix4Stage(const double* x, double* y, std::int32_t m, std::int32_t s, const double* table,
                          std::int32_t step) {
    const std::size_t ss = static_cast<std::size_t>(s);
    const std::size_t sm = ss * static_cast<std::size_t>(m);
    for (std::int32_t p = 0; p < m; ++p) {
      const double* x0 = x + 2 * ss * static_cast<std::size_t>(p);
      double* y0 = y + 2 * ss * (4 * static_cast<std::size_t>(p));
      const double* w =
          table + 3 * kTwiddleDoubles * static_cast<std::size_t>(p) * static_cast<std::size_t>(step);
      for (std::size_t q = 0; q < ss; ++q) {
        const std::size_t o = 2 * q;
        Cx v[4];
        Butterfly(Ops::Load(x0 + o), Ops::Load(x0 + 2 * sm + o), Ops::Load(x0 + 4 * sm + o),
                  Ops::Load(x0 + 6 * sm + o), v);
        if (p != 0) Twiddle(w, v);
        for (std::size_t j = 0; j < 4; ++j) Ops::Store(y0 + 2 * ss * j + o, v[j]);
      }
    }
  }

  // The last stage when log2 H is odd: sub-length 2, stride s = H/2.
  static void Radix2Stage(const double* x, double* y, std::int32_t s) {
    const double* x1 = x + 2 * static_cast<std::size_t>(s);
    double* y1 = y + 2 * static_cast<std::size_t>(s);
    for (std::int32_t q = 0; q < s; ++q) {
      const std::size_t o = 2 * static_cast<std::size_t>(q);
      const Cx a = Ops::Load(x + o), b = Ops::Load(x1 + o);
      Ops::Store(y + o, Ops::Add(a, b));
      Ops::Store(y1 + o, Ops::Sub(a, b));
    }
  }

  // Split step for bins 1 .. h/2. z may be data: each step reads Z[k] and
  // Z[H-k] before it writes bins k and H-k, which occupy the same doubles.
  static void Split(const double* z, double* data, std::int32_t h, const double* w) {
    for (std::int32_t k = 1; 2 * k <= h; ++k) {
      const std::size_t lo = 2 * static_cast<std::size_t>(k);
      const std::size_t hi = 2 * static_cast<std::size_t>(h - k);
      const Cx zk = Ops::Load(z + lo);
      const Cx zc = Ops::Conj(Ops::Load(z + hi));
      const Cx even = Ops::Half(Ops::Add(zk, zc));
      const Cx odd = Ops::MulNegI(Ops::Half(Ops::Sub(zk, zc)));  // (Z[k] - conj(Z[H-k])) / 2i
      const Cx t = Ops::Mul(w + kTwiddleDoubles * static_cast<std::size_t>(k), odd);
      Ops::Store(data + lo, Ops::Add(even, t));
      if (2 * k != h) Ops::Store(data + hi, Ops::Conj(Ops::Sub(even, t)));
    }
  }
};

// The passes of one path.
struct PassSet {
  // Two radix-4 stages in one pass, or null where the path has none.
  void (*radix16)(const double*, double*, std::int32_t, std::int32_t, const double*, std::int32_t);
  void (*radix4)(const double*, double*, std::int32_t, std::int32_t, const double*, std::int32_t);
  void (*radix2)(const double*, double*, std::int32_t);
  void (*split)(const double*, double*, std::int32_t, const double*);
  // Smallest stride the radix-2 form takes (H = 2 runs on the SSE2 or
  // plain form).
  std::int32_t radix2MinStride;
};

template <class Ops>
constexpr PassSet MakePassSet() {
  return {nullptr, &Kernels<Ops>::Radix4Stage, &Kernels<Ops>::Radix2Stage, &Kernels<Ops>::Split, 1};
}

// Largest H that runs in radix-16 passes. The 16 input streams of such a
// pass lie H/16 values (H bytes) apart; from 4 KiB on they all fall into the
// same level-1 cache set, more than its ways hold, and the pass becomes
// slower than two radix-4 stages, whose 4 streams fit.
constexpr std::int32_t kMaxFusedHalf = 2048;

constexpr PassSet kPlainPasses = MakePassSet<PlainOps>();
#if NALTO_HAS_SSE2
constexpr PassSet kSse2Passes = MakePassSet<Sse2Ops>();
#else
constexpr PassSet kSse2Passes = kPlainPasses;  // never selected: not available
#endif
#if NALTO_HAS_AVX2_TARGET
constexpr PassSet kAvx2Passes = {&realfft_avx2::Radix16Pass, &realfft_avx2::Radix4Stage,
                                 &realfft_avx2::Radix2Stage, &realfft_avx2::Split, 2};
#else
constexpr PassSet kAvx2Passes = kSse2Passes;   // never selected: not available
#endif

const PassSet& PassesOf(RealFft::Path path) {
  switch (path) {
    case RealFft::Path::kAvx2:
      return kAvx2Passes;
    case RealFft::Path::kSse2:
      return kSse2Passes;
    case RealFft::Path::kPlain:
      break;
  }
  return kPlainPasses;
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
  double* Transform(double* z, double* other, const PassSet& passes) const {
    double* src = z;
    double* dst = other;
    std::int32_t n = half;
    std::int32_t s = 1;
    while (passes.radix16 && half <= kMaxFusedHalf && n >= 16) {
      passes.radix16(src, dst, n / 16, s, stages.data(), half / n);
      std::swap(src, dst);
      n /= 16;
      s *= 16;
    }
    while (n >= 4) {
      passes.radix4(src, dst, n / 4, s, stages.data(), half / n);
      std::swap(src, dst);
      n /= 4;
      s *= 4;
    }
    if (n == 2) {
      const PassSet& p = s >= passes.radix2MinStride ? passes : PassesOf(RealFft::Path::kSse2);
      p.radix2(src, dst, s);
      std::swap(src, dst);
    }
    return src;
  }

  std::int32_t half;
  std::vector<double> stages;
  std::vector<double> split;
};

bool RealFft::UsePath(Path path) {
  if (!CpuFeatures::Supports(path)) return false;
  m_path = path;
  return true;
}

RealFft::RealFft(std::int32_t maxPoints) {
  m_path = CpuFeatures::Fastest();
  std::int32_t cap = 2;
  while (cap < (std::int32_t{1} << kMaxLog2) && cap * 2 <= maxPoints) cap *= 2;
  try {
    m_scratch.reset(static_cast<double*>(
        ::operator new[](static_cast<std::size_t>(cap) * sizeof(double), kScratchAlignment)));
    m_nMaxPoints = cap;
  } catch (const std::bad_alloc&) {
    m_nMaxPoints = 0;
  }
}

RealFft::~RealFft() = default;

void RealFft::AlignedFree::operator()(double* p) const { ::operator delete[](p, kScratchAlignment); }

std::size_t RealFft::WorkBytes() const { return static_cast<std::size_t>(m_nMaxPoints) * sizeof(double); }

bool RealFft::CanTake(std::int32_t points) const {
  return points >= 2 && IsPowerOfTwo(points) && points <= m_nMaxPoints;
}

bool RealFft::Plan(std::int32_t points) {
  if (!CanTake(points)) return false;
  if (points == 2) return true;  // done directly, no plan needed
  std::unique_ptr<SizePlan>& slot =
      m_plans[static_cast<std::size_t>(std::countr_zero(static_cast<std::uint32_t>(points)))];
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
  const SizePlan& plan =
      *m_plans[static_cast<std::size_t>(std::countr_zero(static_cast<std::uint32_t>(points)))];
  const PassSet& passes = PassesOf(m_path);
  const double* z = plan.Transform(data, m_scratch.get(), passes);
  const double z0r = z[0];
  const double z0i = z[1];
  data[0] = z0r + z0i;
  data[1] = z0r - z0i;
  passes.split(z, data, plan.half, plan.split.data());
  return true;
}

bool RealFft::Inverse(double* data, std::int32_t points) {
  if (!data || !Plan(points)) return false;
  if (points == 2) {
    // x[0] = X[0] + X[1], x[1] = X[0] - X[1]: the same butterfly.
    const double a = data[0];
    const double b = data[1];
    data[0] = a + b;
    data[1] = a - b;
    return true;
  }
  const SizePlan& plan =
      *m_plans[static_cast<std::size_t>(std::countr_zero(static_cast<std::uint32_t>(points)))];
  const std::int32_t h = plan.half;
  // conj(Y[0]) from the DC and Nyquist terms (both real).
  const double dc = data[0];
  const double nyquist = data[1];
  data[0] = dc + nyquist;
  data[1] = -(dc - nyquist);
  // conj(Y[k]) and conj(Y[H-k]) from X[k] and X[H-k], which they replace:
  // with a = X[k], b = conj(X[H-k]), s = a + b and d = (a - b) conj(W^k),
  // Y[k] = s + i d and Y[H-k] = conj(s) + i conj(d).
  for (std::int32_t k = 1; 2 * k <= h; ++k) {
    const std::size_t lo = 2 * static_cast<std::size_t>(k);
    const std::size_t hi = 2 * static_cast<std::size_t>(h - k);
    const double* w = plan.split.data() + kTwiddleDoubles * static_cast<std::size_t>(k);
    const double wr = w[0];
    const double wi = w[3];
    const double ar = data[lo], ai = data[lo + 1];
    const double br = data[hi], bi = -data[hi + 1];
    const double sr = ar + br, si = ai + bi;
    const double er = ar - br, ei = ai - bi;
    const double dr = er * wr + ei * wi;
    const double di = ei * wr - er * wi;
    data[lo] = sr - di;
    data[lo + 1] = -(si + dr);
    if (2 * k != h) {
      data[hi] = sr + di;
      data[hi + 1] = si - dr;
    }
  }
  const double* z = plan.Transform(data, m_scratch.get(), PassesOf(m_path));
  for (std::int32_t t = 0; t < h; ++t) {
    const std::size_t o = 2 * static_cast<std::size_t>(t);
    data[o] = z[o];
    data[o + 1] = -z[o + 1];
  }
  return true;
}

}  // namespace nalto
