/*
 * Keeps the latest peak positions in a ring with their running sum, so that the mean is updated
 * without adding up the whole window.
 */
#include "CoaddPeakTracker.h"

namespace nalto {

void CoaddPeakTracker::Clear() {
  m_nFirst = 0;
  m_nCount = 0;
  m_nSum = 0;
  m_nMean = 0;
}

std::int64_t CoaddPeakTracker::Distance(std::int32_t position) const {
  // Widened to 64 bits, so the difference cannot overflow.
  const std::int64_t d = static_cast<std::int64_t>(position) - m_nMean;
  return d < 0 ? -d : d;
}

void CoaddPeakTracker::Add(std::int32_t position) {
  // When full, the oldest position leaves the sum before its slot is reused.
  if (m_nCount == kMaxPositions) {
    m_nSum -= m_positions[static_cast<std::size_t>(m_nFirst)];
    m_nFirst = (m_nFirst + 1) % kMaxPositions;
    --m_nCount;
  }
  m_positions[static_cast<std::size_t>((m_nFirst + m_nCount) % kMaxPositions)] = position;
  ++m_nCount;
  m_nSum += position;
  m_nMean = static_cast<std::int32_t>(m_nSum / m_nCount);
}

}  // namespace nalto
