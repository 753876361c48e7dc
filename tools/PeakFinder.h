#pragma once
#include <vector>

#include "SpectrumData.h"

// Finds the bands of an absorbance spectrum (maxima) or of a transmittance
// spectrum (minima): extremes that stand out from their
// surroundings by a prominence threshold, located to a fraction of a point
// by a parabola through the top three points.
class PeakFinder {
 public:
  struct Peak {
    double x;                // wavenumber of the top
    double height;           // value at the top
    double prominence;       // height above the higher of the two flanking minima
    bool saturated = false;  // no light left in the sample beam at the band
  };

  // Peaks inside [minX, maxX], strongest first, at most maxPeaks of them,
  // each at least `minProminence` prominent (as a fraction of the
  // spectrum's range when `relative` is set).
  static std::vector<Peak> Find(const SpectrumData& s, double minX, double maxX, double minProminence,
                                bool relative, std::size_t maxPeaks);

  // Marks the peaks at which the sample single beam reaches zero or below
  // within halfWidth (cm-1) of the top: there the spectrum holds no
  // information on the sample (a saturated band), whatever value the ratio
  // happens to give.
  static void MarkSaturated(std::vector<Peak>& peaks, const SpectrumData& sampleBeam, double halfWidth);
};
