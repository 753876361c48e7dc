// The flat interface's two text files: the settings file beside the program
// and the per-user registry store. Whatever the bytes, parsing ends, every
// value read is in its range, and nothing is read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "KeploRegistry.h"
#include "KeploSettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(text);
    const nalto::KeploFileSettings s = nalto::KeploSettingsFile::Parse(in);
    static const std::int32_t kChannels[] = {1, 2, 3, 4, 10, 30, 90, 201};
    bool known = false;
    for (std::int32_t c : kChannels) known = known || s.channel == c;
    if (!known) std::abort();
    if (s.port < 0 || s.port > nalto::KeploSettingsFile::kMaxPort) std::abort();
    if (!s.portSet && s.port != 0) std::abort();
  }
  {
    std::istringstream in(text);
    nalto::KeploRegistry registry("");
    registry.Parse(in);
    std::int32_t v = 0;
    for (const char* name : {"IS_Res", "IS_PhasePts", "DbgRecordStats", ""}) registry.GetDword(name, &v);
  }
  return 0;
}
