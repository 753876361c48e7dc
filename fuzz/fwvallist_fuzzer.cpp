// Value-list replies of the firmware protocol: a chunk header and a packed
// value list, read into a list of the capacity the first two input bytes
// choose and then unpacked into a MetaVals. The bytes stored never exceed
// the capacity or what arrived behind the header.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <nalto/DataTypes.h>
#include "FuzzSupport.h"
#include "FirmwareProtocol.h"
#include "FwReplyDevice.h"
#include <nalto/MetaVals.h>

using namespace nalto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint32_t capacity = in.U16() % 12000;
  const std::size_t replySize = in.RestSize();
  // One protocol object for the run (its buffers are large); the replies
  // are refilled for every input.
  static fuzz::FwReplyDevice dev;
  static FirmwareProtocol proto(&dev);
  dev.Clear();
  dev.Add(in.Rest(), replySize);
  std::vector<std::uint8_t> dest(capacity);
  const std::int32_t n = proto.FillValList(0x4000, 0, dest.empty() ? nullptr : dest.data(), capacity);
  if (n < 0) return 0;
  if (static_cast<std::uint32_t>(n) > capacity || static_cast<std::size_t>(n) + 8 > replySize) std::abort();
  MetaVals list(static_cast<std::int32_t>(capacity > 0 ? capacity : 1));
  void* p = nullptr;
  if (list.LockForWrite(&p) == 0 && p) {
    if (n > 0) std::memcpy(p, dest.data(), static_cast<std::size_t>(n));
    list.UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(n));
  }
  return 0;
}
