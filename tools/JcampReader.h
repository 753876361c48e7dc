#pragma once
#include <iosfwd>
#include <map>
#include <string>

#include "SpectrumData.h"

// Reads the JCAMP-DX spectra this tool writes (and other simple AFFN
// XYDATA files): the labelled data records and the (X++(Y..Y)) table.
class JcampReader {
 public:
  struct Result {
    std::map<std::string, std::string> labels;  // normalised label -> value
    SpectrumData spectrum;
    std::string error;  // empty on success
  };

  static Result Read(std::istream& in);
  static Result ReadFile(const std::string& path);
  // Label names compare without spaces, dashes, slashes and underscores,
  // in upper case ("DATA TYPE" == "DATATYPE").
  static std::string NormaliseLabel(const std::string& label);
};
