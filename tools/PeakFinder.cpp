#include "PeakFinder.h"

#include <algorithm>
#include <cmath>

std::vector<PeakFinder::Peak> PeakFinder::Find(const SpectrumData& s, double minX, double maxX,
                                               double minProminence, bool relative, std::size_t maxPeaks) {
  std::vector<Peak> peaks;
  const std::size_t n = s.y.size();
  if (n < 3) return peaks;
  const bool dips = s.kind == SpectrumData::Kind::Transmittance;
  std::vector<double> v(s.y);
  if (dips)
    for (double& x : v) x = -x;
  // The relative threshold follows the values inside the range looked at:
  // outside it (where the background has no energy) the ratio can take
  // any value.
  const double xMin = std::min(minX, maxX), xMax = std::max(minX, maxX);
  double lo = 0, hi = 0;
  bool any = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = s.XAt(i);
    if (!std::isfinite(v[i]) || x < xMin || x > xMax) continue;
    lo = any ? std::min(lo, v[i]) : v[i];
    hi = any ? std::max(hi, v[i]) : v[i];
    any = true;
  }
  if (!any) return peaks;
  const double threshold = relative ? minProminence * (hi - lo) : minProminence;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (!(v[i] > v[i - 1] && v[i] >= v[i + 1])) continue;
    const double x = s.XAt(i);
    if (x < xMin || x > xMax) continue;
    // Prominence: walk out on each side until a higher point (or the range's end),
    // keeping the lowest value met.
    // The walk stays inside the range: beyond it the values mean nothing.
    auto inside = [&](std::size_t j) { return s.XAt(j) >= xMin && s.XAt(j) <= xMax; };
    double leftMin = v[i], rightMin = v[i];
    for (std::size_t j = i; j-- > 0 && inside(j);) {
      if (v[j] > v[i]) break;
      leftMin = std::min(leftMin, v[j]);
    }
    for (std::size_t j = i + 1; j < n && inside(j); ++j) {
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
  std::sort(peaks.begin(), peaks.end(),
            [](const Peak& p, const Peak& q) { return p.prominence > q.prominence; });
  if (peaks.size() > maxPeaks) peaks.resize(maxPeaks);
  return peaks;
}

void PeakFinder::MarkSaturated(std::vector<Peak>& peaks, const SpectrumData& beam, double halfWidth) {
  for (Peak& p : peaks) {
    for (std::size_t i = 0; i < beam.y.size(); ++i) {
      if (std::fabs(beam.XAt(i) - p.x) <= halfWidth && !(beam.y[i] > 0.0)) {
        p.saturated = true;
        break;
      }
    }
  }
}
