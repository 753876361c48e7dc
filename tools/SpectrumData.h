#pragma once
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
  double DeltaX() const {
    return y.size() < 2 ? 0.0 : (lastX - firstX) / static_cast<double>(y.size() - 1);
  }

  // The wavenumbers inside [minX, maxX] where the values exceed `fraction`
  // of their largest value there: where a single beam carries energy.
  // False (and *lo, *hi untouched) when there is no such point.
  bool EnergyRange(double minX, double maxX, double fraction, double* lo, double* hi) const {
    double top = 0;
    for (std::size_t i = 0; i < y.size(); ++i)
      if (XAt(i) >= minX && XAt(i) <= maxX && y[i] > top) top = y[i];
    bool found = false;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double x = XAt(i);
      if (x < minX || x > maxX || !(y[i] > fraction * top) || top <= 0) continue;
      if (!found) *lo = *hi = x;
      *lo = x < *lo ? x : *lo;
      *hi = x > *hi ? x : *hi;
      found = true;
    }
    return found;
  }
};
