#include "LaserExtrema.h"

#include <algorithm>
#include <bit>

#include <nalto/CpuFeatures.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if NALTO_HAS_AVX2_TARGET
#include <immintrin.h>
#endif

#include "PeakInterpolation.h"

namespace nalto {

namespace {

#if NALTO_HAS_AVX2_TARGET
// StepMasks for a whole window of 64 steps (y[base .. base + 64] read):
// eight compares to a movemask.
__attribute__((target("avx2"))) void StepMasksAvx2(const std::int32_t* y, std::uint64_t& up,
                                                   std::uint64_t& down) {
  std::uint64_t u = 0;
  std::uint64_t d = 0;
  for (int q = 0; q < 8; ++q) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 8 * q));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 8 * q + 1));
    u |= static_cast<std::uint64_t>(
             static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(b, a)))))
         << (8 * q);
    d |= static_cast<std::uint64_t>(
             static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a, b)))))
         << (8 * q);
  }
  up = u;
  down = d;
}
#endif

// The steps y[j] -> y[j + 1] for j in [base, min(base + 64, last)), bit
// j - base: rising into up, falling into down; a level step is neither.
inline void StepMasks(const std::int32_t* y, std::int32_t base, std::int32_t last, std::uint64_t& up,
                      std::uint64_t& down, [[maybe_unused]] bool avx2) {
  up = 0;
  down = 0;
#if NALTO_HAS_AVX2_TARGET
  if (avx2 && last - base >= 64) {
    StepMasksAvx2(y + base, up, down);
    return;
  }
#endif
#if defined(__SSE2__)
  if (!avx2 && last - base >= 64) {
    // Sixteen steps per round: the compare masks (0 or -1 per lane) packed
    // down to bytes keep their sign bits for movemask. Reads up to
    // y[base + 64], within the samples.
    for (int r = 0; r < 4; ++r) {
      __m128i u[4];
      __m128i d[4];
      for (int q = 0; q < 4; ++q) {
        const std::int32_t* at = y + base + 16 * r + 4 * q;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
        u[q] = _mm_cmpgt_epi32(b, a);
        d[q] = _mm_cmpgt_epi32(a, b);
      }
      const auto bits = [](const __m128i* m) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3])))));
      };
      up |= bits(u) << (16 * r);
      down |= bits(d) << (16 * r);
    }
    return;
  }
#endif
  const std::int32_t end = last - base < 64 ? last - base : 64;
  for (std::int32_t j = 0; j < end; ++j) {
    up |= static_cast<std::uint64_t>(y[base + j] < y[base + j + 1]) << j;
    down |= static_cast<std::uint64_t>(y[base + j + 1] < y[base + j]) << j;
  }
}

// The figures the second pass forms over the extrema below the statistics
// limit.
struct ExtremaFigures {
  std::int32_t globalMax = std::numeric_limits<std::int32_t>::min();
  std::int32_t globalMin = std::numeric_limits<std::int32_t>::max();
  std::int32_t globalMaxIndex = -1;
  std::int32_t globalMinIndex = -1;
  std::int32_t maxPeakToPeak = std::numeric_limits<std::int32_t>::min();
  std::int32_t minPeakToPeak = std::numeric_limits<std::int32_t>::max();
  std::int32_t maxPeakToPeakIndex = -1;
  std::int32_t minPeakToPeakIndex = -1;
};

// Extremum k (of `counted`, at sample at[k], value v[k]) is a maximum when
// k is even and the first one is, and the other way round. Each extremum
// counts for the extreme of its kind; from the second on, the last maximum
// minus the last minimum (v[k] - v[k-1] at a maximum, v[k-1] - v[k] at a
// minimum, saturated to 32 bits) counts for the largest distance and, when
// the two differ, for the smallest. Ties keep the first.
ExtremaFigures FiguresPlain(const std::int32_t* at, const std::int32_t* v, std::int32_t counted,
                            bool firstIsMax) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  ExtremaFigures f;
  std::int32_t lastMax = kMin;
  std::int32_t lastMin = kMax;
  for (std::int32_t k = 0; k < counted; ++k) {
    const std::int32_t i = at[k];
    if (firstIsMax == ((k & 1) == 0)) {
      lastMax = v[k];
      if (v[k] > f.globalMax) {
        f.globalMax = v[k];
        f.globalMaxIndex = i;
      }
    } else {
      lastMin = v[k];
      if (v[k] < f.globalMin) {
        f.globalMin = v[k];
        f.globalMinIndex = i;
      }
    }
    if (k == 0) continue;
    // Two 24-bit samples apart; formed wide all the same, for any input.
    const std::int64_t wide = static_cast<std::int64_t>(lastMax) - lastMin;
    const std::int32_t diff =
        static_cast<std::int32_t>(std::min<std::int64_t>(std::max<std::int64_t>(wide, kMin), kMax));
    if (diff > f.maxPeakToPeak) {
      f.maxPeakToPeak = diff;
      f.maxPeakToPeakIndex = i;
    }
    // Checked on its own: the first distance is the smallest so far as well.
    if (diff < f.minPeakToPeak && lastMax != lastMin) {
      f.minPeakToPeak = diff;
      f.minPeakToPeakIndex = i;
    }
  }
  return f;
}

#if NALTO_HAS_AVX2_TARGET
// Lanes of the eight extrema from k: whether each is counted (below
// `counted`), a maximum, has a previous extremum, and its distance.
struct FigureLanes {
  __m256i in, top, withPrev, cur, d, differ;
};

__attribute__((target("avx2"))) inline FigureLanes LanesAt(const std::int32_t* v, std::int32_t counted,
                                                           std::int32_t k, __m256i evenIsMax) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  FigureLanes l;
  l.in = _mm256_cmpgt_epi32(_mm256_set1_epi32(counted - k), lane);
  l.cur = _mm256_maskload_epi32(v + k, l.in);
  // (k + lane) & 1 equals evenIsMax's bit exactly for the maxima.
  l.top = _mm256_cmpeq_epi32(
      _mm256_and_si256(_mm256_add_epi32(_mm256_set1_epi32(k), lane), _mm256_set1_epi32(1)), evenIsMax);
  // Extremum 0 has no previous one; at k = 0 the lanes move up by one.
  l.withPrev = k == 0 ? _mm256_and_si256(l.in, _mm256_cmpgt_epi32(lane, _mm256_setzero_si256())) : l.in;
  const __m256i prev = k == 0 ? _mm256_permutevar8x32_epi32(l.cur, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6))
                              : _mm256_maskload_epi32(v + k - 1, l.withPrev);
  // Negated at the minima: (x ^ m) - m with m = -1.
  const __m256i m = _mm256_andnot_si256(l.top, _mm256_set1_epi32(-1));
  const __m256i rise = _mm256_sub_epi32(l.cur, prev);
  l.d = _mm256_sub_epi32(_mm256_xor_si256(rise, m), m);
  l.differ = _mm256_andnot_si256(_mm256_cmpeq_epi32(l.cur, prev), l.withPrev);
  return l;
}

__attribute__((target("avx2"))) inline std::int32_t HorizontalMax(__m256i x) {
  alignas(32) std::int32_t l[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), x);
  std::int32_t r = l[0];
  for (int q = 1; q < 8; ++q) r = std::max(r, l[q]);
  return r;
}

__attribute__((target("avx2"))) inline std::int32_t HorizontalMin(__m256i x) {
  alignas(32) std::int32_t l[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), x);
  std::int32_t r = l[0];
  for (int q = 1; q < 8; ++q) r = std::min(r, l[q]);
  return r;
}

// The same figures eight extrema at a time, where every value lies within
// +-2^30 (then no distance needs saturating); false, with nothing formed,
// where one does not. The extremes and distances are found first, then
// the first extremum that has each, eight at a time as well.
__attribute__((target("avx2"))) bool FiguresAvx2(const std::int32_t* at, const std::int32_t* v,
                                                 std::int32_t counted, bool firstIsMax, ExtremaFigures& out) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kBound = 1 << 30;
  if (counted < 2) return false;
  const __m256i evenIsMax = _mm256_set1_epi32(firstIsMax ? 0 : 1);
  const __m256i minV = _mm256_set1_epi32(kMin);
  const __m256i maxV = _mm256_set1_epi32(kMax);
  __m256i lo = maxV, hi = minV, gMax = minV, gMin = maxV, pMax = minV, pMin = maxV;
  for (std::int32_t k = 0; k < counted; k += 8) {
    const FigureLanes l = LanesAt(v, counted, k, evenIsMax);
    lo = _mm256_min_epi32(lo, _mm256_blendv_epi8(maxV, l.cur, l.in));
    hi = _mm256_max_epi32(hi, _mm256_blendv_epi8(minV, l.cur, l.in));
    gMax = _mm256_max_epi32(gMax, _mm256_blendv_epi8(minV, l.cur, _mm256_and_si256(l.in, l.top)));
    gMin = _mm256_min_epi32(gMin, _mm256_blendv_epi8(maxV, l.cur, _mm256_andnot_si256(l.top, l.in)));
    pMax = _mm256_max_epi32(pMax, _mm256_blendv_epi8(minV, l.d, l.withPrev));
    pMin = _mm256_min_epi32(pMin, _mm256_blendv_epi8(maxV, l.d, l.differ));
  }
  if (HorizontalMin(lo) < -kBound || HorizontalMax(hi) >= kBound) return false;
  const std::int32_t want[4] = {HorizontalMax(gMax), HorizontalMin(gMin), HorizontalMax(pMax),
                                HorizontalMin(pMin)};
  // A figure no extremum has (no maximum counted, no two that differ) stays
  // unset; in range every counted one is above the minimum or below the
  // maximum of 32 bits.
  bool seek[4] = {want[0] != kMin, want[1] != kMax, want[2] != kMin, want[3] != kMax};
  std::int32_t index[4] = {-1, -1, -1, -1};
  for (std::int32_t k = 0; k < counted && (seek[0] || seek[1] || seek[2] || seek[3]); k += 8) {
    const FigureLanes l = LanesAt(v, counted, k, evenIsMax);
    const __m256i hit[4] = {
        _mm256_and_si256(_mm256_and_si256(l.in, l.top),
                         _mm256_cmpeq_epi32(l.cur, _mm256_set1_epi32(want[0]))),
        _mm256_and_si256(_mm256_andnot_si256(l.top, l.in),
                         _mm256_cmpeq_epi32(l.cur, _mm256_set1_epi32(want[1]))),
        _mm256_and_si256(l.withPrev, _mm256_cmpeq_epi32(l.d, _mm256_set1_epi32(want[2]))),
        _mm256_and_si256(l.differ, _mm256_cmpeq_epi32(l.d, _mm256_set1_epi32(want[3]))),
    };
    for (int f = 0; f < 4; ++f) {
      const int bits = _mm256_movemask_ps(_mm256_castsi256_ps(hit[f]));
      if (seek[f] && bits != 0) {
        index[f] = at[k + std::countr_zero(static_cast<unsigned>(bits))];
        seek[f] = false;
      }
    }
  }
  ExtremaFigures r;
  if (index[0] >= 0) r.globalMax = want[0], r.globalMaxIndex = index[0];
  if (index[1] >= 0) r.globalMin = want[1], r.globalMinIndex = index[1];
  if (index[2] >= 0) r.maxPeakToPeak = want[2], r.maxPeakToPeakIndex = index[2];
  if (index[3] >= 0) r.minPeakToPeak = want[3], r.minPeakToPeakIndex = index[3];
  out = r;
  return true;
}
#endif

}  // namespace

// The search runs in two passes. The first finds the extrema: the marks of
// 64 samples at a time (above), visited in order, each taken or passed over
// by its kind alone, so that the visit is a short branch-free step; it
// records where the extrema lie. The second forms the entries and the
// statistics from the extrema in order. Both run on local state, written
// back once at the end: the samples are 32-bit integers like the
// statistics, so with the state in members every store would force the
// samples to be read again.
void LaserExtrema::Search(const std::int32_t* y, std::int32_t count, std::int32_t phases,
                          [[maybe_unused]] VectorPath path) {
  const std::int32_t n = (y != nullptr && count > 0) ? count : 0;
  const bool avx2 = path == VectorPath::kAvx2 && CpuFeatures::Supports(VectorPath::kAvx2);

  bool firstIsMax = false;
  LaserStats stats{};
  std::int32_t entries = 0;

  if (n > 0) {
    const std::int32_t last = n - 1;
    // Every extremum lies on a sample of its own before the last one.
    if (m_vExtrema.size() < static_cast<std::size_t>(n)) {
      m_vExtrema.resize(static_cast<std::size_t>(n));
      m_vValues.resize(static_cast<std::size_t>(n));
    }
    std::int32_t* at = m_vExtrema.data();

    // A walk to the next maximum goes down (or level) to the next rise and
    // up to its top, so it ends on the first sample after the current one
    // that ends a run of rising steps (a top), or on the last sample; the
    // same for minima with falling steps (bottoms). Tops and bottoms
    // alternate unless level steps lie between them: the marks of both
    // kinds are visited in order, and a mark of the kind just found is
    // passed over as the walk would. The walk ends on the last sample,
    // which is no extremum of its own.
    bool started = false;
    bool wantMax = false;
    std::int32_t found = 0;
    std::uint64_t carryUp = 0;
    std::uint64_t carryDown = 0;
    for (std::int32_t base = 0;; base += 64) {
      // Steps y[j] -> y[j + 1] for j in [base, min(base + 64, last)):
      // rising and falling, bit j - base.
      std::uint64_t up = 0;
      std::uint64_t down = 0;
      StepMasks(y, base, last, up, down, avx2);
      // Sample j ends a run when step j - 1 is of its kind and step j is not.
      const std::uint64_t tops = ((up << 1) | carryUp) & ~up;
      std::uint64_t marks = tops | (((down << 1) | carryDown) & ~down);
      carryUp = up >> 63;
      carryDown = down >> 63;
      const bool lastWindow = last - base < 64;
      if (lastWindow) {
        // Marks on the last sample (base <= last here) end the walk.
        marks &= ~(~std::uint64_t{0} << (last - base));
      }
      if (!started && marks != 0) {
        // The first extremum is the first mark, of either kind.
        const std::int32_t bit = std::countr_zero(marks);
        marks &= marks - 1;
        started = true;
        firstIsMax = ((tops >> bit) & 1u) != 0;
        wantMax = !firstIsMax;
        at[found++] = base + bit;
      }
      if (marks != 0) {
        // A mark is taken exactly when its kind differs from that of the
        // mark visited before it (a run of marks of one kind gives its first
        // one): the kind last visited is filled upward over the window in
        // six doubling steps, starting from the window before's.
        const std::uint64_t top = marks & tops;
        const std::uint64_t before = wantMax ? 0 : ~std::uint64_t{0};  // last kind: a top
        std::uint64_t kind = top;
        std::uint64_t known = marks;
        for (int d = 1; d < 64; d *= 2) {
          kind |= (kind << d) & ~known;
          known |= known << d;
        }
        kind |= ~known & before;
        std::uint64_t take = marks & (top ^ ((kind << 1) | (before & 1u)));
        wantMax = (kind >> 63) == 0;
        while (take != 0) {
          at[found++] = base + std::countr_zero(take);
          take &= take - 1;
        }
      }
      if (lastWindow) break;
    }

    if (!started) {
      // No extremum before the last sample: the first maximum and the first
      // minimum both lie there, and it is taken as a minimum (firstIsMax
      // stays false). No peak-to-peak distance was formed, so the
      // statistics keep their initial extremes.
      m_kept[0] = static_cast<std::int64_t>(PeakInterpolation::Interp(y, n, last)) +
                  static_cast<std::int64_t>(phases) * last;
      entries = 1;
    } else {
      // Every extremum is entered.
      entries = found;
      for (std::int32_t k = 0; k < found && k < kKeptEntries; ++k) {
        m_kept[k] = static_cast<std::int64_t>(PeakInterpolation::Interp(y, n, at[k])) +
                    static_cast<std::int64_t>(phases) * at[k];
      }
      // The extremes over the extrema below the statistics limit and, from
      // the second extremum on, the peak-to-peak distance of the last
      // maximum and minimum (by then both have been seen). The extrema
      // ascend, so the first one at the limit ends the statistics.
      std::int32_t counted = 0;
      std::int32_t* values = m_vValues.data();
      while (counted < found && at[counted] < kStatsIndexLimit) {
        values[counted] = y[at[counted]];
        ++counted;
      }
      ExtremaFigures f;
      bool done = false;
#if NALTO_HAS_AVX2_TARGET
      if (avx2) done = FiguresAvx2(at, values, counted, firstIsMax, f);
#endif
      if (!done) f = FiguresPlain(at, values, counted, firstIsMax);
      stats.maxPeakToPeak = f.maxPeakToPeak;
      stats.maxPeakToPeakIndex = f.maxPeakToPeakIndex;
      stats.minPeakToPeak = f.minPeakToPeak;
      stats.minPeakToPeakIndex = f.minPeakToPeakIndex;
      if (found >= 2) {
        // The statistics report the extremes as they stood at the last
        // entry; a search with the first extremum alone keeps the initial
        // ones.
        stats.maxVal = f.globalMax;
        stats.minVal = f.globalMin;
        stats.maxIndex = f.globalMaxIndex;
        stats.minIndex = f.globalMinIndex;
      }
    }
  }

  m_bFirstIsMax = firstIsMax;
  m_stats = stats;
  m_nEntries = entries;
}

bool LaserExtrema::NearKept(std::int64_t position, std::int64_t tolerance) const {
  const std::int32_t n = KeptCount();
  for (std::int32_t k = 0; k < n; ++k) {
    const std::int64_t d = position - m_kept[k];
    if (d < tolerance && -d < tolerance) return true;
  }
  return false;
}

}  // namespace nalto
