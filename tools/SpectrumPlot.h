#pragma once
#include <string>
#include <vector>

#include "PeakFinder.h"
#include "SpectrumData.h"

// Draws single beams and a spectrum as a picture: the single beams in the
// upper panel, the spectrum with its labelled bands in the lower one,
// wavenumbers falling from left to right as infrared spectra are read.
// The file name's extension chooses the format: .svg or .png. SVG texts
// are <text> elements. The file is written under a temporary name and
// renamed into place.
class SpectrumPlot {
 public:
  struct Series {
    const SpectrumData* data;
    std::string label;
  };

  // True for a file name the picture can be written as (.png or .svg).
  static bool KnownFormat(const std::string& path);
  // 0, or -1 with a message in *error.
  static int Draw(const std::string& path, const std::string& title, const std::vector<Series>& singleBeams,
                  const SpectrumData* spectrum, const std::vector<PeakFinder::Peak>& peaks,
                  std::string* error);
};
