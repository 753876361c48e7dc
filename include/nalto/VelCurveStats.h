#pragma once
#include <cstdint>

// Statistics of a mirror velocity curve, as handed to applications: 22
// 32-bit slots (88 bytes). The "ramp" is the rising flank in front of the
// curve's maximum, traced back to its start (VelCurve::GetStats).
struct VelCurveStats {
  std::int32_t maxValue;        // slot 0: maximum (INT32_MIN when empty)
  std::int32_t maxIndex;        // slot 1: first index of the maximum (-1 when empty)
  std::int32_t reserved2;       // slot 2: -1
  std::int32_t reserved3;       // slot 3: 0
  std::int32_t reserved4;       // slot 4: 0
  std::int32_t rampStart;       // slot 5: ramp start index R (-1 when empty)
  std::int32_t reserved6;       // slot 6: -1
  std::int32_t rampPoints;      // slot 7: R + 1, points in the segment 0 .. R
  std::int32_t reserved8;       // slot 8: 0
  std::int32_t rampMax;         // slot 9: segment maximum (INT32_MIN when empty)
  std::int32_t rampMaxIndex;    // slot 10: its first index (-1)
  std::int32_t rampMin;         // slot 11: segment minimum (INT32_MAX when empty)
  std::int32_t rampMinIndex;    // slot 12: its first index (-1)
  std::int32_t rampPeakToPeak;  // slot 13: rampMax - rampMin (32-bit wrap-around)
  std::int32_t rampMean;        // slot 14: segment mean, truncated; 0 when empty
  std::int32_t reserved15;      // slot 15: 0
  double reservedDouble;        // slots 16-17: -1.0
  std::int32_t reserved18[4];   // slots 18-21: 0
};
static_assert(sizeof(VelCurveStats) == 88, "VelCurveStats is an 88-byte record");
