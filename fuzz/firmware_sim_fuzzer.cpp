// The simulated firmware's message parser: any sequence of host messages.
// Every message gets exactly one reply, which begins with the command's
// code and is no longer than the largest reply the protocol has (a chunk
// of the configured size, a value list, or a generic reply).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FirmwareSim.h"
#include "FuzzSupport.h"

namespace {

constexpr std::size_t kLongestReply = 16 + 65536;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nalto::fuzz::FuzzInput in(data, size);
  nalto::FirmwareSimConfig cfg;
  const std::uint8_t flags = in.Byte();
  cfg.commandVersion = (flags & 1) ? 0x0129 : 0x012A;
  cfg.chunkSize = 1 + in.U16();
  cfg.asyncCommandPolls = flags >> 6;
  cfg.asyncRequestPolls = (flags >> 4) & 3;
  nalto::FirmwareSim sim(cfg);
  std::vector<std::uint8_t> reply;
  auto send = [&](const std::uint8_t* msg, std::size_t n) {
    sim.HostWrite(msg, n);
    Check(sim.DeviceRead(reply, std::chrono::milliseconds(0)));
    Check(reply.size() >= 8 && reply.size() <= kLongestReply);
    Check(reply[0] == (n > 0 ? msg[0] : 0));
  };
  if (flags & 2) {
    const std::uint8_t connect[16] = {0x01, 0, 0, 0, 0x01, 0x2A};
    send(connect, sizeof connect);
  }
  if (flags & 4) {
    std::uint8_t start[36] = {0x15, 0, 0, 8, 0x10, 1, 0, 0, 0, 4, 0, 4};
    send(start, sizeof start);
  }
  // Messages: a 16-bit length, then that many bytes.
  while (in.RestSize() > 0) {
    const std::size_t n = in.U16() % 2048;
    std::vector<std::uint8_t> msg(in.Rest(), in.Rest() + std::min(n, in.RestSize()));
    for (std::size_t i = 0; i < msg.size(); ++i) in.Byte();
    send(msg.data(), msg.size());
  }
  return 0;
}
