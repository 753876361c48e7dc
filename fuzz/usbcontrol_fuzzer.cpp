// Control packets and long-message data from a USB instrument: the input is
// a series of IN transfers (a length byte, then that many bytes) and the
// receive sizes the host asks for. Whatever the device sends, the wire never
// reads or writes past the caller's buffers, hands back a count that fits
// them and leaves itself usable for the next exchange.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "UsbWireFuzz.h"

using namespace nalto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint16_t packet = (in.Byte() & 1) ? 512 : 64;
  fuzz::UsbWireRig rig(packet);
  if (!rig.Ok()) std::abort();
  const std::uint8_t rounds = static_cast<std::uint8_t>(in.Byte() % 4 + 1);
  for (std::uint8_t r = 0; r < rounds; ++r) {
    const std::uint8_t transfers = static_cast<std::uint8_t>(in.Byte() % 6);
    for (std::uint8_t t = 0; t < transfers && in.RestSize(); ++t) {
      std::size_t n = in.Byte();
      if (n == 255) n = 64;  // a whole control packet is the common case
      std::vector<std::uint8_t> bytes(n);
      for (auto& b : bytes) b = in.Byte();
      rig.Transfer(bytes.data(), bytes.size());
    }
    // A receive of 0 bytes is a size query; the data receives ask for 1 or more.
    const std::uint16_t want = static_cast<std::uint16_t>(in.U16() % 2048 + 1);
    const std::uint8_t headRoom = in.Byte() % 64;
    std::vector<std::uint8_t> head(headRoom), buffer(want);
    std::int32_t got;
    if (in.Byte() & 1) {
      got = rig.Wire().receive(nullptr, 0);
      if (got >= 0) {
        std::int32_t n = rig.Wire().receive(head.data(), headRoom, buffer.data(), want);
        if (n > static_cast<std::int32_t>(want)) std::abort();
      }
      rig.Wire().discardPending();
    } else {
      got = rig.Wire().receive(head.data(), headRoom, buffer.data(), want);
      if (got > static_cast<std::int32_t>(want)) std::abort();
      rig.Wire().discardPending();
    }
  }
  return 0;
}
