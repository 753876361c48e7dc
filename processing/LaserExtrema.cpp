#include "LaserExtrema.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "PeakInterpolation.h"

namespace nalto {

namespace {

// The steps y[j] -> y[j + 1] for j in [base, min(base + 64, last)), bit
// j - base: rising into up, falling into down; a level step is neither.
inline void StepMasks(const std::int32_t* y, std::int32_t base, std::int32_t last, std::uint64_t& up,
                      std::uint64_t& down) {
  up = 0;
  down = 0;
#if defined(__SSE2__)
  if (last - base >= 64) {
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

}  // namespace

// The whole search runs on local state, written back once at the end: the
// samples are 32-bit integers like the statistics, so with the state in
// members every store would force the samples to be read again.
void LaserExtrema::Search(const std::int32_t* y, std::int32_t count, std::int32_t phases) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int32_t n = (y != nullptr && count > 0) ? count : 0;

  std::int32_t globalMax = kMin;
  std::int32_t globalMin = kMax;
  std::int32_t globalMaxIndex = -1;
  std::int32_t globalMinIndex = -1;
  std::int32_t lastMax = kMin;
  std::int32_t lastMin = kMax;
  bool firstIsMax = false;
  LaserStats stats{};
  std::int32_t entries = 0;

  if (n > 0) {
    const std::int32_t last = n - 1;
    const auto addEntry = [&](std::int32_t i) {
      if (entries < kKeptEntries) {
        m_kept[entries] = static_cast<std::int64_t>(PeakInterpolation::Interp(y, n, i)) +
                          static_cast<std::int64_t>(phases) * i;
      }
      ++entries;
    };
    const auto countMax = [&](std::int32_t i, std::int32_t v) {
      if (i < kStatsIndexLimit && v > globalMax) {
        globalMax = v;
        globalMaxIndex = i;
      }
    };
    const auto countMin = [&](std::int32_t i, std::int32_t v) {
      if (i < kStatsIndexLimit && v < globalMin) {
        globalMin = v;
        globalMinIndex = i;
      }
    };

    // A walk to the next maximum goes down (or level) to the next rise and
    // up to its top, so it ends on the first sample after the current one
    // that ends a run of rising steps (a top), or on the last sample; the
    // same for minima with falling steps (bottoms). Tops and bottoms
    // alternate unless level steps lie between them: the marks of both
    // kinds are visited in order, and a mark of the kind just found is
    // passed over as the walk would. The marks are made 64 samples at a
    // time and visited while those samples are at hand; no position depends
    // on the one before, so the work per extremum can overlap.
    //
    // The first extremum is the first mark; the first mark of the other
    // kind, which counts for the extremes as well, is the extremum after
    // it. Every further extremum but the one the walk ends with on the last
    // sample is entered, after the peak-to-peak distance of the last
    // maximum and minimum (from the first entry on both have been seen);
    // the statistics report the extremes as they stood at the last entry.
    // (Each entry lies a sample or more beyond the one before, so the
    // entries never reach the number of samples.)
    bool started = false;
    bool entered = false;
    bool wantMax = false;
    std::uint64_t carryUp = 0;
    std::uint64_t carryDown = 0;
    for (std::int32_t base = 0;; base += 64) {
      // Steps y[j] -> y[j + 1] for j in [base, min(base + 64, last)):
      // rising and falling, bit j - base.
      std::uint64_t up = 0;
      std::uint64_t down = 0;
      StepMasks(y, base, last, up, down);
      // Sample j ends a run when step j - 1 is of its kind and step j is not.
      const std::uint64_t tops = ((up << 1) | carryUp) & ~up;
      std::uint64_t marks = tops | (((down << 1) | carryDown) & ~down);
      carryUp = up >> 63;
      carryDown = down >> 63;
      bool atEnd = false;
      while (marks != 0) {
        const std::int32_t bit = std::countr_zero(marks);
        marks &= marks - 1;
        const std::int32_t i = base + bit;
        if (i >= last) {
          atEnd = true;
          break;
        }
        const bool isMax = ((tops >> bit) & 1u) != 0;
        const std::int32_t v = y[i];
        if (!started) {
          started = true;
          firstIsMax = isMax;
          if (isMax) {
            countMax(i, v);
            lastMax = v;
          } else {
            countMin(i, v);
            lastMin = v;
          }
          wantMax = !isMax;
          addEntry(i);
          continue;
        }
        if (isMax != wantMax) continue;
        wantMax = !isMax;
        if (isMax) {
          lastMax = v;
          countMax(i, v);
        } else {
          lastMin = v;
          countMin(i, v);
        }
        if (i < kStatsIndexLimit) {
          // Two 24-bit samples apart; formed wide all the same, for any input.
          const std::int64_t wide = static_cast<std::int64_t>(lastMax) - lastMin;
          const std::int32_t diff = static_cast<std::int32_t>(std::min<std::int64_t>(std::max<std::int64_t>(wide, kMin), kMax));
          if (diff > stats.maxPeakToPeak) {
            stats.maxPeakToPeak = diff;
            stats.maxPeakToPeakIndex = i;
          }
          // Checked on its own: the first distance is the smallest so far as well.
          if (diff < stats.minPeakToPeak && lastMax != lastMin) {
            stats.minPeakToPeak = diff;
            stats.minPeakToPeakIndex = i;
          }
        }
        entered = true;
        addEntry(i);
      }
      if (atEnd || last - base < 64) break;
    }

    if (!started) {
      // No extremum before the last sample: the first maximum and the first
      // minimum both lie there, and it is taken as a minimum (firstIsMax
      // stays false). No peak-to-peak distance was formed, so the
      // statistics keep their initial extremes.
      addEntry(last);
    } else if (entered) {
      // The walk ends on the last sample, which counts for neither the
      // entries nor their statistics: those report the extremes as they
      // stood at the last entry.
      stats.maxVal = globalMax;
      stats.minVal = globalMin;
      stats.maxIndex = globalMaxIndex;
      stats.minIndex = globalMinIndex;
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
