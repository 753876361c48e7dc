#pragma once
#include <cmath>
#include <cstdint>

// A uniformly spaced axis: `count` points from `first` to `last` (either
// direction). Spectra are re-gridded between two such axes.
struct UniformGrid {
  double first = 0.0;
  double last = 0.0;
  std::int32_t count = 0;

  // A grid that points can be located on: at least two points, finite ends
  // that differ.
  bool IsUsable() const {
    return count >= 2 && std::isfinite(first) && std::isfinite(last) && first != last;
  }
  // Spacing between neighbours; 0 for fewer than two points.
  double Spacing() const { return count >= 2 ? (last - first) / (count - 1) : 0.0; }
  // Position of point i (a one-point grid sits at `first`).
  double X(std::int32_t i) const { return count >= 2 ? first + i * Spacing() : first; }

  // The source interval of x: the index k with x between point k and point
  // k+1 (k = count-1 means the last point itself). The nearest point is
  // found first and then moved by one where x lies on its other side.
  // False when x lies outside the grid. Requires IsUsable().
  bool SourceInterval(double x, std::int32_t* k) const { return SourceInterval(x, Spacing(), k); }
  // The same with the spacing already at hand (f must be Spacing()), for
  // loops that locate many points on one grid.
  bool SourceInterval(double x, double f, std::int32_t* k) const {
    const double t = (x - first) / f + 0.5;
    if (!(t > -1.0 && t < static_cast<double>(count))) return false;  // also NaN
    std::int32_t idx = static_cast<std::int32_t>(t);  // truncates toward zero
    const double xk = first + f * idx;
    if (f > 0.0 ? x < xk : x > xk) {
      --idx;
    } else if (f > 0.0 ? x >= xk + f : x <= xk + f) {
      ++idx;
    }
    if (idx < 0 || idx > count - 1) return false;
    *k = idx;
    return true;
  }
};
