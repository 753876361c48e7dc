#include "LaserCrossings.h"

#include <limits>

#include "RawWordExtraction.h"
#include "TraceOut.h"

std::int32_t LaserCrossings::Decode(const std::int32_t* words, std::int32_t count, std::int32_t phases,
                                    std::int32_t laserOffset, std::int32_t scanCounter) {
  m_nCount = 0;
  if (words == nullptr || count <= 0) return 0;
  // Every value takes a marker and three data words, so a block yields at
  // most count / 4 values and one entry fewer than values.
  const std::size_t room = static_cast<std::size_t>(count / 4) + 1;
  if (m_vEntries.size() < room) m_vEntries.resize(room);

  const std::int32_t last = count - 1;
  std::int32_t pos = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  if (!RawWordExtraction::ExtractWordValid(words, pos, last, a, scanCounter, m_nLastReportedScan) ||
      !RawWordExtraction::ExtractWordValid(words, pos, last, b, scanCounter, m_nLastReportedScan))
    return 0;
  const std::uint32_t d = (b - a) & 0xFFFFu;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t entry = static_cast<std::int64_t>(a) + (d >> 1) - phases + laserOffset;
  if (entry < 0 || entry > kMax) return 0;
  bool half = (d & 1u) != 0;
  m_vEntries[0] = static_cast<std::int32_t>(entry);
  std::int32_t n = 1;
  std::uint32_t g = 0;
  while (n < count && static_cast<std::size_t>(n) < m_vEntries.size() &&
         RawWordExtraction::ExtractWordValid(words, pos, last, g, scanCounter, m_nLastReportedScan)) {
    std::uint32_t h = g >> 1;
    if ((g & 1u) != 0) {
      if (half) {
        h += 1;
        half = false;
      } else {
        half = true;
      }
    }
    entry += h;
    if (entry > kMax) break;
    m_vEntries[static_cast<std::size_t>(n++)] = static_cast<std::int32_t>(entry);
  }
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
    case 0: first = 1; step = 1; span = 1; break;
    case 1: first = 2; step = 2; span = 2; break;
    case 2: first = 3; step = 2; span = 2; break;
    default: return 0;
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
