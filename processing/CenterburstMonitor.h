#pragma once
#include <cstdint>

#include "DFilterMsg.h"
#include "IgramScan.h"
#include <nalto/IgramStats.h>
#include "LaserExtrema.h"

namespace nalto {

// Watches the scans for a lost centerburst: a scan whose interferogram
// amplitude (the larger distance of its positive and negative peak from the
// DC offset) or whose laser amplitude lies outside [256000, 0x7FFFFF) is bad.
//
// The first bad scan reports the loss (type 7 instruments only after more
// than three bad scans in a row); while the scans stay bad the loss is
// reported again every fifth scan, and the first good scan reports that the
// centerburst is back. On the newer instruments (types 6 and 8) a saturated
// interferogram while lost counts as found again every eighth time, so that
// the scan mode returns to normal.
//
// The state spans scans and is kept by a filter reset.
class CenterburstMonitor {
 public:
  static constexpr std::int32_t kStatusLost = FILTER_STATUS_CB_LOST;
  static constexpr std::int32_t kStatusFound = FILTER_STATUS_CB_FOUND;
  static constexpr std::int64_t kMinMagnitude = IgramScan::kMinPeak;
  static constexpr std::int64_t kMaxMagnitude = IgramScan::kFullScale;

  // Judges one scan. Sets *status to kStatusLost or kStatusFound when the
  // state changes that way and leaves it alone otherwise.
  void Check(std::int32_t instrumentType, const IgramStats& peaks, const LaserStats& laser,
             std::int32_t* status);

  bool IsLost() const { return m_bLost; }
  std::uint32_t LostCount() const { return m_nLostCount; }
  std::uint32_t SaturationCount() const { return m_nSaturationCount; }
  std::uint32_t BadCount() const { return m_nBadCount; }

 private:
  bool m_bLost = false;
  // Counters wrap rather than overflow over a very long run.
  std::uint32_t m_nLostCount = 0;
  std::uint32_t m_nSaturationCount = 0;
  std::uint32_t m_nBadCount = 0;
};

}  // namespace nalto
