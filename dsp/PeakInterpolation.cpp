#include "PeakInterpolation.h"

#include <cmath>
#include <cstdlib>

namespace nalto {

namespace PeakInterpolation {

namespace {

// L and R of sample i, or false when i has no neighbour on both sides.
bool Slopes(const std::int32_t* y, std::int32_t count, std::int32_t i, double& l, double& r) {
  if (y == nullptr || i < 1 || i >= count - 1) return false;
  const std::int64_t c = y[i];
  l = static_cast<double>(std::llabs(c - y[i - 1]));
  r = static_cast<double>(std::llabs(c - y[i + 1]));
  return l + r > 0.0;
}

// Half away from zero; the argument is small and finite.
std::int32_t RoundHalfAway(double v) { return static_cast<std::int32_t>(std::round(v)); }

}  // namespace

std::int32_t Interp(const std::int32_t* y, std::int32_t count, std::int32_t i) {
  double l = 0.0;
  double r = 0.0;
  if (!Slopes(y, count, i, l, r)) return 0;
  const double sum = l + r;
  const double u = (l - r) / sum;
  return RoundHalfAway(u * (l * r / (sum * sum) * 24.9 + 256.0));
}

std::int32_t Interp2(const std::int32_t* y, std::int32_t count, std::int32_t i) {
  double l = 0.0;
  double r = 0.0;
  if (!Slopes(y, count, i, l, r)) return 0;
  return RoundHalfAway((l - r) / (l + r) * 256.0);
}

}  // namespace PeakInterpolation

}  // namespace nalto
