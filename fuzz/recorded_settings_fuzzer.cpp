// The settings file beside a recorded series of raw scans. A file is either
// refused with a reason or gives entries of meta-realm numeric keys whose
// values the list stores, and which read back the same after the writer's
// form.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include <nalto/KeyTable.h>
#include "RecordedSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<nalto::RecordedSettings::Entry> entries;
  std::string why;
  if (nalto::RecordedSettings::Parse(text, &entries, &why) != 0) {
    NALTO_FUZZ_CHECK(!why.empty());
    return 0;
  }
  for (const auto& e : entries) {
    const std::int32_t type = KeyValType(e.key);
    NALTO_FUZZ_CHECK(!KeyIsSystem(e.key));
    NALTO_FUZZ_CHECK(type == KVT_INT || type == KVT_FLOAT || type == KVT_DOUBLE);
  }
  std::vector<nalto::RecordedSettings::Entry> again;
  NALTO_FUZZ_CHECK(nalto::RecordedSettings::Parse(nalto::RecordedSettings::Format(entries), &again, &why) ==
                   0);
  NALTO_FUZZ_CHECK(again.size() == entries.size());
  return 0;
}
