#include "PeakFinder.h"

#include <algorithm>
#include <cmath>

std::vector<PeakFinder::Peak> PeakFinder::Find(const SpectrumData& s, double minX, double maxX,
                                               double minProminence, bool relative,
                                               std::size_t maxPeaks) {
  std::vector<Peak> peaks;
  const std::size_t n = s.y.size();
  if (n < 3) return peaks;
  const bool dips = s.kind == SpectrumData::Kind::Transmittance;
  std::vector<double> v(s.y);
  if (dips)
    for (double& x : v) x = -x;
  double lo = v[0], hi = v[0];
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
  const double threshold = relative ? minProminence * (hi - lo) : minProminence;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (!(v[i] > v[i - 1] && v[i] >= v[i + 1])) continue;
    const double x = s.XAt(i);
    if (x < std::min(minX, maxX) || x > std::max(minX, maxX)) continue;
    // Prominence: walk out on each side until a higher point (or the end),
    // keeping the lowest value met.
    double leftMin = v[i], rightMin = v[i];
    for (std::size_t j = i; j-- > 0;) {
      if (v[j] > v[i]) break;
      leftMin = std::min(leftMin, v[j]);
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      if (v[j] > v[i]) break;
      rightMin = std::min(rightMin, v[j]);
    }
    const double prom = v[i] - std::max(leftMin, rightMin);
    if (prom < threshold) continue;
    // Parabolic refinement of the top.
    const double a = v[i - 1], b = v[i], c = v[i + 1];
    const double den = a - 2 * b + c;
    double offset = den != 0 ? 0.5 * (a - c) / den : 0.0;
    offset = std::clamp(offset, -0.5, 0.5);
    const double xTop = x + offset * s.DeltaX();
    const double top = b - 0.25 * (a - c) * offset;
    peaks.push_back(Peak{xTop, dips ? -top : top, prom});
  }
  std::sort(peaks.begin(), peaks.end(), [](const Peak& p, const Peak& q) { return p.prominence > q.prominence; });
  if (peaks.size() > maxPeaks) peaks.resize(maxPeaks);
  return peaks;
}
