// JCAMP-DX spectra as the tool reads them back. A file is either refused
// with a reason or gives a spectrum whose point count is the file's NPOINTS.
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "JcampReader.h"

using namespace nalto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const JcampReader::Result r = JcampReader::Read(in);
  if (r.error.empty()) {
    const auto npoints = r.labels.find("NPOINTS");
    NALTO_FUZZ_CHECK(npoints != r.labels.end());
    NALTO_FUZZ_CHECK(std::strtod(npoints->second.c_str(), nullptr) ==
                     static_cast<double>(r.spectrum.y.size()));
  }
  return 0;
}
