#include "LaserCrossings.h"

#include <algorithm>
#include <limits>

#include "RawWordExtraction.h"
#include "TraceOut.h"

namespace nalto {

std::int32_t LaserCrossings::Decode(const std::int32_t* words, std::int32_t count, std::int32_t phases,
                                    std::int32_t laserOffset, std::int32_t scanCounter) {
  m_nCount = 0;
  if (words == nullptr || count <= 0) return 0;
  // Every value takes a marker and three data words, so a block yields at
  // most count / 4 values and one entry fewer than values.
  const std::size_t room = static_cast<std::size_t>(count / 4) + 1;
  if (m_vEntries.size() < room) m_vEntries.resize(room);

  const std::int32_t last = count - 1;
  const std::int32_t limit =
      static_cast<std::int32_t>(std::min<std::size_t>(room, static_cast<std::size_t>(count)));
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int32_t* entries = m_vEntries.data();
  std::int32_t n = 0;
  std::int32_t seen = 0;
  std::uint32_t first = 0;
  std::int64_t entry = 0;
  std::uint32_t half = 0;
  RawWordExtraction::ForEachValue(words, 0, last, [&](std::uint32_t g, bool dataValid) {
    if (!dataValid) {
      RawWordExtraction::ReportInvalidData(scanCounter, m_nLastReportedScan);
      return false;
    }
    if (seen < 2) {
      if (seen++ == 0) {
        first = g;
        return true;
      }
      const std::uint32_t d = (g - first) & 0xFFFFu;
      entry = static_cast<std::int64_t>(first) + (d >> 1) - phases + laserOffset;
      if (entry < 0 || entry > kMax) return false;
      half = d & 1u;
      entries[0] = static_cast<std::int32_t>(entry);
      n = 1;
      return n < limit;
    }
    // An odd half completes the one pending, or is left pending itself.
    const std::uint32_t odd = g & 1u;
    entry += (g >> 1) + (odd & half);
    half ^= odd;
    if (entry > kMax) return false;
    entries[n++] = static_cast<std::int32_t>(entry);
    return n < limit;
  });
  m_nCount = n;
  return n;
}

double LaserCrossings::Fraction(std::int64_t cb) const {
  std::int32_t i = 0;
  while (i < m_nCount && m_vEntries[static_cast<std::size_t>(i)] <= cb) ++i;
  if (i >= m_nCount) {
    TraceOut("Error: Igram peak too late to get next laser edge\n");
    return 0.0;
  }
  if (i <= 1) {
    TraceOut("Error: Igram peak too early to get previous laser edge\n");
    return 0.0;
  }
  const std::int64_t lo = m_vEntries[static_cast<std::size_t>(i - 1)];
  const std::int64_t hi = m_vEntries[static_cast<std::size_t>(i)];
  return static_cast<double>(cb - lo) / static_cast<double>(hi - lo);
}

std::int32_t LaserCrossings::Intervals(std::int32_t mode, std::int32_t* out, std::int32_t capacity) const {
  if (out == nullptr || capacity <= 0) return 0;
  std::int32_t first;
  std::int32_t step;
  std::int32_t span;
  switch (mode) {
    case 0:
      first = 1;
      step = 1;
      span = 1;
      break;
    case 1:
      first = 2;
      step = 2;
      span = 2;
      break;
    case 2:
      first = 3;
      step = 2;
      span = 2;
      break;
    default:
      return 0;
  }
  const std::int32_t* c = m_vEntries.data();
  std::int32_t n = 0;
  std::uint64_t sum = 0;
  // Entries ascend and stay within 32 bits, so each interval fits.
  for (std::int32_t j = first; j < m_nCount && n < capacity; j += step) {
    const std::int32_t v = c[j] - c[j - span];
    out[n++] = v;
    sum += static_cast<std::uint32_t>(v);
  }
  while (n > 0 && static_cast<std::uint64_t>(static_cast<std::uint32_t>(out[n - 1])) >
                      sum / static_cast<std::uint64_t>(n) + 25) {
    sum -= static_cast<std::uint32_t>(out[n - 1]);
    --n;
  }
  return n;
}

}  // namespace nalto
