// The network configuration body an instrument sends: any bytes (behind a
// first byte choosing which records are given) are parsed into the five
// records. A body whose sections do not fit is refused and leaves every
// record as it was; the records of an accepted one build back into a body
// that parses to the same records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "NetConfigBody.h"

using namespace nalto;

namespace {

struct AllRecords {
  NetConfig::NetSettings net;
  NetConfig::NetAddrSettings addr0, addr1;
  NetConfig::WiFiSecurity wifi;
  NetConfig::WiFiEnterpriseSecurity enterprise;
};

nalto::NetConfigBody::Records Pointers(AllRecords& r, std::uint8_t mask) {
  return {{mask & 1 ? &r.net : nullptr, mask & 2 ? &r.addr0 : nullptr, mask & 4 ? &r.addr1 : nullptr,
           mask & 8 ? &r.wifi : nullptr, mask & 16 ? &r.enterprise : nullptr}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nalto::fuzz::FuzzInput in(data, size);
  const std::uint8_t mask = in.Byte();
  // The body in a buffer of its own size, so that a read beyond it is seen.
  std::vector<std::uint8_t> body(in.Rest(), in.Rest() + in.RestSize());
  AllRecords r, before;
  std::memset(&r, 0xA5, sizeof r);
  before = r;
  const std::int32_t result = nalto::NetConfigBody::Parse(body.data(), body.size(), Pointers(r, mask));
  if (result != 0) {
    if (std::memcmp(&r, &before, sizeof r) != 0) std::abort();
    return 0;
  }
  std::uint8_t rebuilt[nalto::NetConfigBody::kSize];
  const nalto::NetConfigBody::ConstRecords c = {{&r.net, &r.addr0, &r.addr1, &r.wifi, &r.enterprise}};
  nalto::NetConfigBody::Build(c, rebuilt);
  AllRecords again;
  std::memset(&again, 0, sizeof again);
  if (nalto::NetConfigBody::Parse(rebuilt, sizeof rebuilt, Pointers(again, 0x1F)) != 0) std::abort();
  if (std::memcmp(&again, &r, sizeof r) != 0) std::abort();
  return 0;
}
