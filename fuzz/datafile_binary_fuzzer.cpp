// Data object files of format 1 (binary) through LoadDataFromName.
#include "DataFileFuzz.h"

using namespace nalto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return nalto::fuzz::RunDataFileFuzz(1, data, size);
}
