#pragma once
#include <iosfwd>
#include <string>

#include "SpectrumData.h"

// Writes an infrared spectrum as a JCAMP-DX 4.24 file: the labelled header
// and the XYDATA table in the (X++(Y..Y)) form, AFFN numbers, X in 1/CM
// given as the abscissa of each line's first point, lines of at most 80
// characters, ending with ##END=. Transmittance is written as fractions
// (0 to 1), as YUNITS=TRANSMITTANCE means.
class JcampWriter {
 public:
  struct Info {
    std::string origin = "Nalto SDK";
    std::string owner;  // who made the measurement; empty: the user running the tool
    // When set, a ##$USEFUL RANGE= line saying which part of the axis the
    // file holds and why.
    std::string range;
    std::string date;  // "YYYY/MM/DD", empty for today
    std::string time;  // "HH:MM:SS", empty for now
  };

  // 0, or -1 for an empty spectrum or a failed stream.
  static int Write(std::ostream& out, const SpectrumData& spectrum, const Info& info);
  // Written under a temporary name and renamed into place. 0, or -1 with
  // the file and the system's reason in *error.
  static int WriteFile(const std::string& path, const SpectrumData& spectrum, const Info& info,
                       std::string* error);
  // The login name (and full name, when the account has one) of the user.
  static std::string DefaultOwner();
};
