#pragma once
#include <string>

#include "SpectrumData.h"

// Writes a spectrum as CSV: a header line, then "wavenumber,value" per point.
class SpectrumCsv {
 public:
  static int WriteFile(const std::string& path, const SpectrumData& s);
};
