// Data object chunks (header and payload) of the firmware protocol: the
// leading bytes give the object (element count, wire and destination element
// sizes, conversion flags), the rest the chunks the firmware sends (each a
// 16-bit length and its bytes). The destination holds exactly its room:
// a chunk sequence that would overrun it, divide by a bad size or take bytes
// that never came is refused, and the count handed back never exceeds the
// room.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "FirmwareProtocol.h"
#include "FwReplyDevice.h"

using namespace nalto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint32_t room = in.U16() % 4096;
  const std::uint32_t count = in.U16();
  const std::uint32_t wireSize = in.Byte() % 10;
  const std::uint32_t destSize = in.Byte() % 10;
  const std::uint8_t flags = in.Byte();
  // One protocol object for the run (its buffers are large); the replies
  // are refilled for every input.
  static fuzz::FwReplyDevice dev;
  static FirmwareProtocol proto(&dev);
  dev.Clear();
  fuzz::AddReplies(dev, in);
  std::vector<std::uint8_t> dest(std::size_t{room} * (destSize == 0 ? wireSize : destSize));
  const std::int32_t got = proto.FillObject(dest.empty() ? nullptr : dest.data(), room, count, wireSize,
                                            destSize, flags & 1, flags & 2, flags);
  if (got > static_cast<std::int32_t>(room)) std::abort();
  return 0;
}
