#include "LaserExtrema.h"

#include "PeakInterpolation.h"

// The whole search runs on local state, written back once at the end: the
// samples are 32-bit integers like most of the members, so with the state in
// members every store would force the samples to be read again.
void LaserExtrema::Search(const std::int32_t* y, std::int32_t count, std::int32_t phases) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int32_t n = (y != nullptr && count > 0) ? count : 0;
  m_pY = y;
  m_nCount = n;
  m_nPhases = phases;

  std::int32_t globalMax = kMin;
  std::int32_t globalMin = kMax;
  std::int32_t globalMaxIndex = -1;
  std::int32_t globalMinIndex = -1;
  std::int32_t lastMax = kMin;
  std::int32_t lastMin = kMax;
  std::int32_t lastIndex = -1;
  bool haveMax = false;
  bool haveMin = false;
  bool firstIsMax = false;
  bool lookingForMax = true;
  LaserStats stats{};
  std::int32_t entries = 0;

  if (n > 0) {
    const std::int32_t last = n - 1;
    // Down (or level) to the next rise, then up to its top.
    const auto nextMaximum = [&](std::int32_t a) {
      while (a < last && y[a] >= y[a + 1]) ++a;
      while (a < last && y[a] < y[a + 1]) ++a;
      if (a < kStatsIndexLimit && y[a] > globalMax) {
        globalMax = y[a];
        globalMaxIndex = a;
      }
      return a;
    };
    // Up (or level) to the next fall, then down to its bottom.
    const auto nextMinimum = [&](std::int32_t a) {
      while (a < last && y[a + 1] >= y[a]) ++a;
      while (a < last && y[a + 1] < y[a]) ++a;
      if (a < kStatsIndexLimit && y[a] < globalMin) {
        globalMin = y[a];
        globalMinIndex = a;
      }
      return a;
    };
    const auto addEntry = [&](std::int32_t i) {
      if (entries < kKeptEntries) {
        m_kept[entries] = static_cast<std::int64_t>(PeakInterpolation::Interp(y, n, i)) +
                          static_cast<std::int64_t>(phases) * i;
      }
      ++entries;
    };

    const std::int32_t firstMax = nextMaximum(0);
    const std::int32_t firstMin = nextMinimum(0);
    std::int32_t a;
    if (firstMax < firstMin) {
      firstIsMax = true;
      lookingForMax = false;
      lastMax = y[firstMax];
      haveMax = true;
      a = firstMax;
    } else {
      firstIsMax = false;
      lookingForMax = true;
      lastMin = y[firstMin];
      haveMin = true;
      a = firstMin;
    }
    lastIndex = a;
    addEntry(a);

    while (a < last && entries < n) {
      if (lookingForMax) {
        a = nextMaximum(a);
        lastMax = y[a];
        haveMax = true;
      } else {
        a = nextMinimum(a);
        lastMin = y[a];
        haveMin = true;
      }
      lastIndex = a;
      lookingForMax = !lookingForMax;
      if (a >= last) break;

      // The peak-to-peak distance of the last maximum and minimum.
      stats.maxVal = globalMax;
      stats.minVal = globalMin;
      stats.maxIndex = globalMaxIndex;
      stats.minIndex = globalMinIndex;
      if (lastIndex < kStatsIndexLimit && haveMax && haveMin) {
        // Two 24-bit samples apart; formed wide all the same, for any input.
        const std::int64_t wide = static_cast<std::int64_t>(lastMax) - lastMin;
        const std::int32_t diff = wide > kMax ? kMax : wide < kMin ? kMin : static_cast<std::int32_t>(wide);
        if (diff > stats.maxPeakToPeak) {
          stats.maxPeakToPeak = diff;
          stats.maxPeakToPeakIndex = lastIndex;
        }
        // Checked on its own: the first distance is the smallest so far as well.
        if (diff < stats.minPeakToPeak && lastMax != lastMin) {
          stats.minPeakToPeak = diff;
          stats.minPeakToPeakIndex = lastIndex;
        }
      }

      addEntry(a);
    }
  }

  m_nGlobalMax = globalMax;
  m_nGlobalMin = globalMin;
  m_nGlobalMaxIndex = globalMaxIndex;
  m_nGlobalMinIndex = globalMinIndex;
  m_nLastMax = lastMax;
  m_nLastMin = lastMin;
  m_nLastIndex = lastIndex;
  m_bHaveMax = haveMax;
  m_bHaveMin = haveMin;
  m_bFirstIsMax = firstIsMax;
  m_bLookingForMax = lookingForMax;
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
