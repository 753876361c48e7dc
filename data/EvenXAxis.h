#pragma once
#include <cstdint>

namespace nalto {

// Index / x-value conversion on an evenly spaced x axis of n points whose
// first point lies at firstX and whose last point lies at lastX (either may
// be the larger one).

// The nearest point to x: (n - 1) * (x - firstX) / (lastX - firstX) + 0.5
// truncated, clamped to 0 .. n - 1; 0 when n is 0. A degenerate axis
// (firstX == lastX) or a NaN gives the nearest end or 0, never an
// out-of-range index.
inline std::int32_t EvenXAxisIndex(std::uint32_t n, double firstX, double lastX, double x) {
  if (n == 0) return 0;
  const double last = static_cast<double>(n - 1);
  const double t = last * (x - firstX) / (lastX - firstX) + 0.5;
  if (!(t >= 1.0)) return 0;  // also NaN; values in [0, 1) truncate to 0
  if (t >= last) return static_cast<std::int32_t>(n - 1);
  return static_cast<std::int32_t>(t);
}

// The x value of point `index`: firstX + (lastX - firstX) * index / (n - 1).
// An axis of fewer than two points has only its first x.
inline double EvenXAxisValue(std::uint32_t n, double firstX, double lastX, std::int32_t index) {
  if (n < 2) return firstX;
  return firstX + (lastX - firstX) * static_cast<double>(index) / static_cast<double>(n - 1);
}

}  // namespace nalto
