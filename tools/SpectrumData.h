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
};
