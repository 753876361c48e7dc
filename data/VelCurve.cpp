/*
 * Summarises a velocity curve under its data lock: finds the peak, walks back to where its rise
 * starts, then takes statistics up to there.
 */
#include <nalto/VelCurve.h>

#include <limits>

VelCurve::VelCurve(std::int32_t capacity) : BufferData(DATATYPE_VELCURVE, capacity) {}

VelCurve::~VelCurve() = default;

std::int32_t VelCurve::GetStats(VelCurveStats* stats) {
  // The null test comes first, so that exit never leaves the lock held.
  if (stats == nullptr || LockData() != 0) return -1;
  const std::int32_t* v = Elements();
  const auto n = static_cast<std::int32_t>(GetSize());

  VelCurveStats s{};
  s.maxValue = std::numeric_limits<std::int32_t>::min();
  s.maxIndex = -1;
  for (std::int32_t i = 0; i < n; ++i) {
    // Strict comparison keeps the first of equal maxima.
    if (s.maxIndex < 0 || v[i] > s.maxValue) {
      s.maxValue = v[i];
      s.maxIndex = i;
    }
  }

  // For 1 3 2 5 9 4 the walk goes from index 4 to 2, so 1 3 2 are measured.
  std::int32_t r = s.maxIndex;  // -1 when empty
  while (r > 0 && v[r - 1] <= v[r]) --r;

  s.reserved2 = -1;
  s.rampStart = r;
  s.reserved6 = -1;
  s.rampPoints = r + 1;
  s.rampMax = std::numeric_limits<std::int32_t>::min();
  s.rampMaxIndex = -1;
  s.rampMin = std::numeric_limits<std::int32_t>::max();
  s.rampMinIndex = -1;
  std::int64_t sum = 0;
  for (std::int32_t i = 0; i <= r; ++i) {
    if (s.rampMaxIndex < 0 || v[i] > s.rampMax) {
      s.rampMax = v[i];
      s.rampMaxIndex = i;
    }
    if (s.rampMinIndex < 0 || v[i] < s.rampMin) {
      s.rampMin = v[i];
      s.rampMinIndex = i;
    }
    sum += v[i];
  }
  // Unsigned subtraction avoids signed overflow; an empty curve yields 1.
  s.rampPeakToPeak = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.rampMax) -
                                               static_cast<std::uint32_t>(s.rampMin));
  s.rampMean = s.rampPoints > 0 ? static_cast<std::int32_t>(sum / s.rampPoints) : 0;
  s.reservedDouble = -1.0;
  UnlockData();

  *stats = s;
  return 0;
}
