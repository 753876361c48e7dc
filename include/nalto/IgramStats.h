#pragma once
#include <cstdint>

// Statistics of an interferogram (Igram::GetStats). The interferogram
// creator copies them into the scan's MetaVals.
struct IgramStats {
  double peakValue;  // the extremum of larger magnitude (ties: the minimum)
  std::int32_t peakIndex;
  double maxValue;
  std::int32_t maxIndex;
  double minValue;
  std::int32_t minIndex;
  double dcOffset;             // mean of the 50 points ending 5 points before the last
  std::int32_t pointsToRight;  // size - peakIndex
};
