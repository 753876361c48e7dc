#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

// One spectrum or single beam as the tool handles it: evenly spaced points
// from firstX to lastX (wavenumbers, either direction) and their values.
struct SpectrumData {
  enum class Kind { SingleBeam, Absorbance, Transmittance };

  Kind kind = Kind::SingleBeam;
  std::string title;
  double firstX = 0.0;
  double lastX = 0.0;
  double resolution = 0.0;  // cm-1, 0 when unknown
  std::vector<double> y;

  double XAt(std::size_t i) const {
    if (y.size() < 2) return firstX;
    return firstX + (lastX - firstX) * static_cast<double>(i) / static_cast<double>(y.size() - 1);
  }
  double DeltaX() const { return y.size() < 2 ? 0.0 : (lastX - firstX) / static_cast<double>(y.size() - 1); }

  // The points whose wavenumbers lie inside [lo, hi] (in the order they
  // are stored).
  SpectrumData Cut(double lo, double hi) const {
    SpectrumData out = *this;
    out.y.clear();
    std::size_t first = y.size(), last = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double x = XAt(i);
      if (x < lo || x > hi) continue;
      first = i < first ? i : first;
      last = i;
    }
    if (first >= y.size()) return out;
    out.firstX = XAt(first);
    out.lastX = XAt(last);
    out.y.assign(y.begin() + static_cast<std::ptrdiff_t>(first),
                 y.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    return out;
  }

  // Where a single beam carries energy: the run of points around its
  // largest value inside [minX, maxX] whose values exceed `fraction` of
  // it. False (and *lo, *hi untouched) when there is no such point.
  bool EnergyRange(double minX, double maxX, double fraction, double* lo, double* hi) const {
    std::size_t top = y.size();
    for (std::size_t i = 0; i < y.size(); ++i)
      if (XAt(i) >= minX && XAt(i) <= maxX && y[i] > 0 && (top == y.size() || y[i] > y[top])) top = i;
    if (top == y.size()) return false;
    const double limit = fraction * y[top];
    std::size_t a = top, b = top;
    while (a > 0 && XAt(a - 1) >= minX && XAt(a - 1) <= maxX && y[a - 1] > limit) --a;
    while (b + 1 < y.size() && XAt(b + 1) >= minX && XAt(b + 1) <= maxX && y[b + 1] > limit) ++b;
    *lo = std::min(XAt(a), XAt(b));
    *hi = std::max(XAt(a), XAt(b));
    return true;
  }
};
