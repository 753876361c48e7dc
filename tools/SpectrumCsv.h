#pragma once
#include <string>

#include "SpectrumData.h"

// Writes a spectrum as CSV: a header line naming the columns and the
// unit of the values (wavenumber_cm-1 and absorbance, transmittance_fraction
// or single_beam_counts), then "wavenumber,value" per point.
class SpectrumCsv {
 public:
  // Written under a temporary name and renamed into place. 0, or -1 with
  // the file and the system's reason in *error.
  static int WriteFile(const std::string& path, const SpectrumData& s, std::string* error);
  static const char* ValueColumn(SpectrumData::Kind kind);
};
