#include "LaserExtrema.h"

#include "PeakInterpolation.h"

void LaserExtrema::Search(const std::int32_t* y, std::int32_t count, std::int32_t phases) {
  m_pY = y;
  m_nCount = (y != nullptr && count > 0) ? count : 0;
  m_nPhases = phases;
  m_nGlobalMax = std::numeric_limits<std::int32_t>::min();
  m_nGlobalMin = std::numeric_limits<std::int32_t>::max();
  m_nGlobalMaxIndex = -1;
  m_nGlobalMinIndex = -1;
  m_nLastMax = std::numeric_limits<std::int32_t>::min();
  m_nLastMin = std::numeric_limits<std::int32_t>::max();
  m_nLastIndex = -1;
  m_bHaveMax = false;
  m_bHaveMin = false;
  m_stats = LaserStats{};
  m_nEntries = 0;
  m_bFirstIsMax = false;
  m_bLookingForMax = true;
  if (m_nCount == 0) return;

  const std::int32_t last = m_nCount - 1;
  const std::int32_t firstMax = NextMaximum(0);
  const std::int32_t firstMin = NextMinimum(0);
  std::int32_t a;
  if (firstMax < firstMin) {
    m_bFirstIsMax = true;
    m_bLookingForMax = false;
    m_nLastMax = m_pY[firstMax];
    m_bHaveMax = true;
    a = firstMax;
  } else {
    m_bFirstIsMax = false;
    m_bLookingForMax = true;
    m_nLastMin = m_pY[firstMin];
    m_bHaveMin = true;
    a = firstMin;
  }
  m_nLastIndex = a;
  AddEntry(a);

  while (a < last && m_nEntries < m_nCount) {
    if (m_bLookingForMax) {
      a = NextMaximum(a);
      m_nLastMax = m_pY[a];
      m_bHaveMax = true;
    } else {
      a = NextMinimum(a);
      m_nLastMin = m_pY[a];
      m_bHaveMin = true;
    }
    m_nLastIndex = a;
    m_bLookingForMax = !m_bLookingForMax;
    if (a >= last) break;
    UpdatePeakToPeak();
    AddEntry(a);
  }
}

std::int32_t LaserExtrema::NextMaximum(std::int32_t a) {
  const std::int32_t last = m_nCount - 1;
  while (a < last && m_pY[a] >= m_pY[a + 1]) ++a;
  while (a < last && m_pY[a] < m_pY[a + 1]) ++a;
  if (a < m_nCount && a < kStatsIndexLimit && m_pY[a] > m_nGlobalMax) {
    m_nGlobalMax = m_pY[a];
    m_nGlobalMaxIndex = a;
  }
  return a;
}

std::int32_t LaserExtrema::NextMinimum(std::int32_t a) {
  const std::int32_t last = m_nCount - 1;
  while (a < last && m_pY[a + 1] >= m_pY[a]) ++a;
  while (a < last && m_pY[a + 1] < m_pY[a]) ++a;
  if (a < m_nCount && a < kStatsIndexLimit && m_pY[a] < m_nGlobalMin) {
    m_nGlobalMin = m_pY[a];
    m_nGlobalMinIndex = a;
  }
  return a;
}

void LaserExtrema::UpdatePeakToPeak() {
  m_stats.maxVal = m_nGlobalMax;
  m_stats.minVal = m_nGlobalMin;
  m_stats.maxIndex = m_nGlobalMaxIndex;
  m_stats.minIndex = m_nGlobalMinIndex;
  if (m_nLastIndex >= kStatsIndexLimit || !m_bHaveMax || !m_bHaveMin) return;
  // Two 24-bit samples apart; formed wide all the same, for any input.
  const std::int64_t wide = static_cast<std::int64_t>(m_nLastMax) - m_nLastMin;
  const std::int32_t diff = wide > std::numeric_limits<std::int32_t>::max()   ? std::numeric_limits<std::int32_t>::max()
                            : wide < std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::min()
                                                                              : static_cast<std::int32_t>(wide);
  if (diff > m_stats.maxPeakToPeak) {
    m_stats.maxPeakToPeak = diff;
    m_stats.maxPeakToPeakIndex = m_nLastIndex;
  }
  // Checked on its own: the first distance is the smallest so far as well.
  if (diff < m_stats.minPeakToPeak && m_nLastMax != m_nLastMin) {
    m_stats.minPeakToPeak = diff;
    m_stats.minPeakToPeakIndex = m_nLastIndex;
  }
}

void LaserExtrema::AddEntry(std::int32_t i) {
  if (m_nEntries < kKeptEntries) {
    m_kept[m_nEntries] = static_cast<std::int64_t>(PeakInterpolation::Interp(m_pY, m_nCount, i)) +
                         static_cast<std::int64_t>(m_nPhases) * i;
  }
  ++m_nEntries;
}

bool LaserExtrema::NearKept(std::int64_t position, std::int64_t tolerance) const {
  const std::int32_t n = KeptCount();
  for (std::int32_t k = 0; k < n; ++k) {
    const std::int64_t d = position - m_kept[k];
    if (d < tolerance && -d < tolerance) return true;
  }
  return false;
}
