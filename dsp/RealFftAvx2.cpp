#include "RealFftAvx2.h"

#if NALTO_HAS_AVX2_TARGET

#include <immintrin.h>

#include <cstddef>

// Every function here carries the AVX2 target itself (no file-wide option),
// so nothing outside these kernels, inline library code included, is ever
// compiled for AVX2. The arithmetic is that of the SSE2 path lane for lane:
// products and sums in the same order, no fused multiply-add.
#define NALTO_AVX2_FN __attribute__((target("avx2")))

namespace nalto::realfft_avx2 {
namespace {

constexpr std::size_t kTw = 4;  // doubles per stored twiddle {wr, wr, -wi, wi}

// --- one complex per register ------------------------------------------------

struct Tw128 {
  __m128d re;  // {wr, wr}
  __m128d im;  // {-wi, wi}
};

NALTO_AVX2_FN inline void Load(const double* p, __m128d& v) { v = _mm_loadu_pd(p); }
NALTO_AVX2_FN inline __m128d Add(__m128d a, __m128d b) { return _mm_add_pd(a, b); }
NALTO_AVX2_FN inline __m128d Sub(__m128d a, __m128d b) { return _mm_sub_pd(a, b); }
NALTO_AVX2_FN inline __m128d Half(__m128d a) { return _mm_mul_pd(a, _mm_set1_pd(0.5)); }
NALTO_AVX2_FN inline __m128d Conj(__m128d a) { return _mm_xor_pd(a, _mm_set_pd(-0.0, 0.0)); }
NALTO_AVX2_FN inline __m128d MulNegI(__m128d a) {
  return _mm_xor_pd(_mm_shuffle_pd(a, a, 1), _mm_set_pd(-0.0, 0.0));
}
NALTO_AVX2_FN inline __m128d Mul(Tw128 w, __m128d a) {
  return _mm_add_pd(_mm_mul_pd(w.re, a), _mm_mul_pd(w.im, _mm_shuffle_pd(a, a, 1)));
}
NALTO_AVX2_FN inline Tw128 TwOne(const double* w) { return {_mm_loadu_pd(w), _mm_loadu_pd(w + 2)}; }

// --- two complex values per register ----------------------------------------

struct Tw256 {
  __m256d re;
  __m256d im;
};

NALTO_AVX2_FN inline void Load(const double* p, __m256d& v) { v = _mm256_loadu_pd(p); }
NALTO_AVX2_FN inline __m256d Add(__m256d a, __m256d b) { return _mm256_add_pd(a, b); }
NALTO_AVX2_FN inline __m256d Sub(__m256d a, __m256d b) { return _mm256_sub_pd(a, b); }
NALTO_AVX2_FN inline __m256d Half(__m256d a) { return _mm256_mul_pd(a, _mm256_set1_pd(0.5)); }
NALTO_AVX2_FN inline __m256d Conj(__m256d a) { return _mm256_xor_pd(a, _mm256_set_pd(-0.0, 0.0, -0.0, 0.0)); }
NALTO_AVX2_FN inline __m256d MulNegI(__m256d a) {
  return _mm256_xor_pd(_mm256_permute_pd(a, 5), _mm256_set_pd(-0.0, 0.0, -0.0, 0.0));
}
NALTO_AVX2_FN inline __m256d Mul(Tw256 w, __m256d a) {
  return _mm256_add_pd(_mm256_mul_pd(w.re, a), _mm256_mul_pd(w.im, _mm256_permute_pd(a, 5)));
}
// The same twiddle in both lanes.
NALTO_AVX2_FN inline Tw256 TwBoth(const double* w) {
  return {_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(w)),
          _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(w + 2))};
}
// Twiddle w0 in the low lane, w1 in the high lane.
NALTO_AVX2_FN inline Tw256 TwPair(const double* w0, const double* w1) {
  return {_mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(w0)), _mm_loadu_pd(w1), 1),
          _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(w0 + 2)), _mm_loadu_pd(w1 + 2), 1)};
}
// (high lane, low lane) exchanged.
NALTO_AVX2_FN inline __m256d SwapLanes(__m256d a) { return _mm256_permute2f128_pd(a, a, 1); }

// --- twiddle sources for the radix-16 block ------------------------------------
// First(jj, j): twiddle of output j of first-stage butterfly jj; Second(j):
// of output j of every second-stage butterfly.

struct OneTw {
  const double* w1[4];
  const double* w2;
  NALTO_AVX2_FN Tw128 First(std::size_t jj, std::size_t j) const { return TwOne(w1[jj] + kTw * (j - 1)); }
  NALTO_AVX2_FN Tw128 Second(std::size_t j) const { return TwOne(w2 + kTw * (j - 1)); }
};

struct SharedTw {
  const double* w1[4];
  const double* w2;
  NALTO_AVX2_FN Tw256 First(std::size_t jj, std::size_t j) const { return TwBoth(w1[jj] + kTw * (j - 1)); }
  NALTO_AVX2_FN Tw256 Second(std::size_t j) const { return TwBoth(w2 + kTw * (j - 1)); }
};

struct PairTw {
  const double* w1[2][4];
  const double* w2[2];
  NALTO_AVX2_FN Tw256 First(std::size_t jj, std::size_t j) const {
    return TwPair(w1[0][jj] + kTw * (j - 1), w1[1][jj] + kTw * (j - 1));
  }
  NALTO_AVX2_FN Tw256 Second(std::size_t j) const {
    return TwPair(w2[0] + kTw * (j - 1), w2[1] + kTw * (j - 1));
  }
};

template <class V>
NALTO_AVX2_FN inline void Butterfly(V a, V b, V c, V d, V* out) {
  const V apc = Add(a, c), amc = Sub(a, c), bpd = Add(b, d);
  const V jbmd = MulNegI(Sub(b, d));
  out[0] = Add(apc, bpd);
  out[1] = Add(amc, jbmd);
  out[2] = Sub(apc, bpd);
  out[3] = Sub(amc, jbmd);
}

// One radix-16 block: inputs at in + k * kStride (k < 16), outputs
// out[4 j + i] for second-stage butterfly j, output i. The first stage's
// butterfly 0 goes without twiddles when firstPlain, the second stage when
// secondPlain (their twiddles are then 1).
template <class V, class TwSource>
NALTO_AVX2_FN inline void Radix16Block(const double* in, std::size_t kStride, const TwSource& tw,
                                       bool firstPlain, bool secondPlain, V* out) {
  V t[16];
  for (std::size_t jj = 0; jj < 4; ++jj) {
    V a, b, c, d;
    Load(in + kStride * jj, a);
    Load(in + kStride * (jj + 4), b);
    Load(in + kStride * (jj + 8), c);
    Load(in + kStride * (jj + 12), d);
    Butterfly(a, b, c, d, t + 4 * jj);
    if (!firstPlain || jj != 0) {
      for (std::size_t j = 1; j < 4; ++j) t[4 * jj + j] = Mul(tw.First(jj, j), t[4 * jj + j]);
    }
  }
  for (std::size_t j = 0; j < 4; ++j) {
    Butterfly(t[j], t[4 + j], t[8 + j], t[12 + j], out + 4 * j);
    if (!secondPlain) {
      for (std::size_t i = 1; i < 4; ++i) out[4 * j + i] = Mul(tw.Second(i), out[4 * j + i]);
    }
  }
}

// Two radix-16 blocks whose inputs lie side by side (b = a + 4 doubles), so
// that each cache line of the 16 input streams is used up at once: the
// streams lie a multiple of 4 KiB apart at the larger sizes and compete for
// the same few cache sets. Both blocks do exactly what Radix16Block does.
template <class TwA, class TwB>
NALTO_AVX2_FN inline void Radix16Block2(const double* in, std::size_t kStride, const TwA& twa, const TwB& twb,
                                        bool firstPlain, bool secondPlain, __m256d* outA, __m256d* outB) {
  __m256d ta[16], tb[16];
  for (std::size_t jj = 0; jj < 4; ++jj) {
    __m256d a, b, c, d;
    Load(in + kStride * jj, a);
    Load(in + kStride * (jj + 4), b);
    Load(in + kStride * (jj + 8), c);
    Load(in + kStride * (jj + 12), d);
    Butterfly(a, b, c, d, ta + 4 * jj);
    Load(in + kStride * jj + 4, a);
    Load(in + kStride * (jj + 4) + 4, b);
    Load(in + kStride * (jj + 8) + 4, c);
    Load(in + kStride * (jj + 12) + 4, d);
    Butterfly(a, b, c, d, tb + 4 * jj);
    if (!firstPlain || jj != 0) {
      for (std::size_t j = 1; j < 4; ++j) {
        ta[4 * jj + j] = Mul(twa.First(jj, j), ta[4 * jj + j]);
        tb[4 * jj + j] = Mul(twb.First(jj, j), tb[4 * jj + j]);
      }
    }
  }
  for (std::size_t j = 0; j < 4; ++j) {
    Butterfly(ta[j], ta[4 + j], ta[8 + j], ta[12 + j], outA + 4 * j);
    Butterfly(tb[j], tb[4 + j], tb[8 + j], tb[12 + j], outB + 4 * j);
    if (!secondPlain) {
      for (std::size_t i = 1; i < 4; ++i) {
        outA[4 * j + i] = Mul(twa.Second(i), outA[4 * j + i]);
        outB[4 * j + i] = Mul(twb.Second(i), outB[4 * j + i]);
      }
    }
  }
}

PairTw MakePairTw(const double* table, std::size_t p, std::size_t m, std::size_t step) {
  PairTw tw{};
  for (std::size_t l = 0; l < 2; ++l) {
    for (std::size_t j = 0; j < 4; ++j) tw.w1[l][j] = table + 3 * kTw * (p + l + j * m) * step;
    tw.w2[l] = table + 3 * kTw * (p + l) * 4 * step;
  }
  return tw;
}

// First pass (stride 1): blocks p and p+1 side by side in the two lanes,
// four blocks p .. p+3 at a time. Blocks 0 .. 3 run one at a time (block 0
// goes without twiddles).
NALTO_AVX2_FN void Radix16StrideOne(const double* x, double* y, std::size_t m, const double* table,
                                    std::size_t step) {
  const std::size_t single = m < 4 ? m : 4;
  for (std::size_t p = 0; p < single; ++p) {
    OneTw tw{};
    for (std::size_t j = 0; j < 4; ++j) tw.w1[j] = table + 3 * kTw * (p + j * m) * step;
    tw.w2 = table + 3 * kTw * p * 4 * step;
    __m128d out[16];
    Radix16Block(x + 2 * p, 2 * m, tw, p == 0, p == 0, out);
    double* yp = y + 2 * 16 * p;
    for (std::size_t j = 0; j < 4; ++j) {
      for (std::size_t i = 0; i < 4; ++i) _mm_storeu_pd(yp + 2 * (j + 4 * i), out[4 * j + i]);
    }
  }
  for (std::size_t p = 4; p < m; p += 4) {
    const PairTw twa = MakePairTw(table, p, m, step);
    const PairTw twb = MakePairTw(table, p + 2, m, step);
    __m256d outA[16], outB[16];
    Radix16Block2(x + 2 * p, 2 * m, twa, twb, false, false, outA, outB);
    // Block p writes y[16p + j + 4i]: outputs j and j+1 of one lane are
    // neighbours, so lanes are regrouped into full stores.
    double* yp = y + 2 * 16 * p;
    for (std::size_t j = 0; j < 4; j += 2) {
      for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t o = 2 * (j + 4 * i);
        const __m256d a0 = outA[4 * j + i], a1 = outA[4 * (j + 1) + i];
        const __m256d b0 = outB[4 * j + i], b1 = outB[4 * (j + 1) + i];
        _mm256_storeu_pd(yp + o, _mm256_permute2f128_pd(a0, a1, 0x20));
        _mm256_storeu_pd(yp + 2 * 16 + o, _mm256_permute2f128_pd(a0, a1, 0x31));
        _mm256_storeu_pd(yp + 4 * 16 + o, _mm256_permute2f128_pd(b0, b1, 0x20));
        _mm256_storeu_pd(yp + 6 * 16 + o, _mm256_permute2f128_pd(b0, b1, 0x31));
      }
    }
  }
}

}  // namespace

NALTO_AVX2_FN void Radix16Pass(const double* x, double* y, std::int32_t m, std::int32_t s,
                               const double* table, std::int32_t step) {
  const std::size_t mm = static_cast<std::size_t>(m);
  const std::size_t ss = static_cast<std::size_t>(s);
  const std::size_t st = static_cast<std::size_t>(step);
  if (ss == 1) return Radix16StrideOne(x, y, mm, table, st);
  // Fused passes come first, so any later one has a stride of 16^k: the
  // columns q go four at a time.
  for (std::size_t p = 0; p < mm; ++p) {
    SharedTw tw{};
    for (std::size_t j = 0; j < 4; ++j) tw.w1[j] = table + 3 * kTw * (p + j * mm) * st;
    tw.w2 = table + 3 * kTw * p * 4 * st;
    const double* xp = x + 2 * ss * p;
    double* yp = y + 2 * ss * 16 * p;
    for (std::size_t q = 0; q < ss; q += 4) {
      __m256d outA[16], outB[16];
      Radix16Block2(xp + 2 * q, 2 * ss * mm, tw, tw, p == 0, p == 0, outA, outB);
      for (std::size_t j = 0; j < 4; ++j) {
        for (std::size_t i = 0; i < 4; ++i) {
          double* o = yp + 2 * (ss * j + 4 * ss * i + q);
          _mm256_storeu_pd(o, outA[4 * j + i]);
          _mm256_storeu_pd(o + 4, outB[4 * j + i]);
        }
      }
    }
  }
}

NALTO_AVX2_FN void Radix4Stage(const double* x, double* y, std::int32_t m, std::int32_t s,
                               const double* table, std::int32_t step) {
  const std::size_t ss = static_cast<std::size_t>(s);
  const std::size_t mm = static_cast<std::size_t>(m);
  const std::size_t st = static_cast<std::size_t>(step);
  const std::size_t sm = ss * mm;
  if (ss == 1) {
    // First stage: butterflies p and p+1 side by side in the two lanes;
    // butterfly 0 (no twiddles) and 1 one at a time. Outputs 4p .. 4p+7 are
    // contiguous, so the lanes are regrouped into four full stores.
    const std::size_t single = mm < 2 ? mm : 2;
    for (std::size_t p = 0; p < single; ++p) {
      __m128d a, b, c, d, v[4];
      Load(x + 2 * p, a);
      Load(x + 2 * (p + mm), b);
      Load(x + 2 * (p + 2 * mm), c);
      Load(x + 2 * (p + 3 * mm), d);
      Butterfly(a, b, c, d, v);
      if (p != 0) {
        const double* w = table + 3 * kTw * p * st;
        for (std::size_t j = 1; j < 4; ++j) v[j] = Mul(TwOne(w + kTw * (j - 1)), v[j]);
      }
      for (std::size_t j = 0; j < 4; ++j) _mm_storeu_pd(y + 2 * (4 * p + j), v[j]);
    }
    for (std::size_t p = 2; p < mm; p += 2) {
      __m256d a, b, c, d, v[4];
      Load(x + 2 * p, a);
      Load(x + 2 * (p + mm), b);
      Load(x + 2 * (p + 2 * mm), c);
      Load(x + 2 * (p + 3 * mm), d);
      Butterfly(a, b, c, d, v);
      const double* w0 = table + 3 * kTw * p * st;
      const double* w1 = table + 3 * kTw * (p + 1) * st;
      for (std::size_t j = 1; j < 4; ++j) v[j] = Mul(TwPair(w0 + kTw * (j - 1), w1 + kTw * (j - 1)), v[j]);
      double* yp = y + 2 * 4 * p;
      _mm256_storeu_pd(yp, _mm256_permute2f128_pd(v[0], v[1], 0x20));
      _mm256_storeu_pd(yp + 4, _mm256_permute2f128_pd(v[2], v[3], 0x20));
      _mm256_storeu_pd(yp + 8, _mm256_permute2f128_pd(v[0], v[1], 0x31));
      _mm256_storeu_pd(yp + 12, _mm256_permute2f128_pd(v[2], v[3], 0x31));
    }
    return;
  }
  for (std::size_t p = 0; p < mm; ++p) {
    const double* x0 = x + 2 * ss * p;
    double* y0 = y + 2 * ss * (4 * p);
    const double* w = table + 3 * kTw * p * st;
    for (std::size_t q = 0; q < ss; q += 2) {
      const std::size_t o = 2 * q;
      __m256d a, b, c, d, v[4];
      Load(x0 + o, a);
      Load(x0 + 2 * sm + o, b);
      Load(x0 + 4 * sm + o, c);
      Load(x0 + 6 * sm + o, d);
      Butterfly(a, b, c, d, v);
      if (p != 0) {
        for (std::size_t j = 1; j < 4; ++j) v[j] = Mul(TwBoth(w + kTw * (j - 1)), v[j]);
      }
      for (std::size_t j = 0; j < 4; ++j) _mm256_storeu_pd(y0 + 2 * ss * j + o, v[j]);
    }
  }
}

NALTO_AVX2_FN void Radix2Stage(const double* x, double* y, std::int32_t s) {
  const std::size_t ss = static_cast<std::size_t>(s);
  const double* x1 = x + 2 * ss;
  double* y1 = y + 2 * ss;
  for (std::size_t q = 0; q < ss; q += 2) {
    const std::size_t o = 2 * q;
    __m256d a, b;
    Load(x + o, a);
    Load(x1 + o, b);
    _mm256_storeu_pd(y + o, Add(a, b));
    _mm256_storeu_pd(y1 + o, Sub(a, b));
  }
}

NALTO_AVX2_FN void Split(const double* z, double* data, std::int32_t h, const double* w) {
  const std::size_t hh = static_cast<std::size_t>(h);
  std::size_t k = 1;
  // Bins k, k+1 and H-k-1, H-k together while the two pairs are apart; each
  // step reads all four values before it writes them.
  for (; 2 * (k + 1) < hh; k += 2) {
    __m256d zk, zh, wa, wb;
    Load(z + 2 * k, zk);
    Load(z + 2 * (hh - k - 1), zh);
    const __m256d zc = Conj(SwapLanes(zh));  // conj(Z[H-k]), conj(Z[H-k-1])
    const __m256d even = Half(Add(zk, zc));
    const __m256d odd = MulNegI(Half(Sub(zk, zc)));
    Load(w + kTw * k, wa);
    Load(w + kTw * (k + 1), wb);
    const Tw256 tw{_mm256_permute2f128_pd(wa, wb, 0x20), _mm256_permute2f128_pd(wa, wb, 0x31)};
    const __m256d t = Mul(tw, odd);
    _mm256_storeu_pd(data + 2 * k, Add(even, t));
    _mm256_storeu_pd(data + 2 * (hh - k - 1), SwapLanes(Conj(Sub(even, t))));
  }
  for (; 2 * k <= hh; ++k) {
    __m128d zk, zh;
    Load(z + 2 * k, zk);
    Load(z + 2 * (hh - k), zh);
    const __m128d zc = Conj(zh);
    const __m128d even = Half(Add(zk, zc));
    const __m128d odd = MulNegI(Half(Sub(zk, zc)));
    const __m128d t = Mul(TwOne(w + kTw * k), odd);
    _mm_storeu_pd(data + 2 * k, Add(even, t));
    if (2 * k != hh) _mm_storeu_pd(data + 2 * (hh - k), Conj(Sub(even, t)));
  }
}

}  // namespace nalto::realfft_avx2

#endif
