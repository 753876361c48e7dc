// Long-message announcements from a USB instrument: the input gives the
// announcement's length field, total and head piece, the data transfers that
// follow and the host's head and data room. The head copy stays within the
// head room, a message the host cannot take is drained, and a following
// short reply is read intact.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UsbWireFuzz.h"

using namespace nalto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  fuzz::UsbWireRig rig(512);
  if (!rig.Ok()) std::abort();
  std::uint8_t announce[64] = {11, 1};
  const std::uint16_t length = in.U16() % 80;  // beyond 60 is a corrupt packet
  announce[2] = static_cast<std::uint8_t>(length >> 8);
  announce[3] = static_cast<std::uint8_t>(length);
  const std::uint32_t total = in.U32() % 6000;
  announce[4] = static_cast<std::uint8_t>(total >> 24);
  announce[5] = static_cast<std::uint8_t>(total >> 16);
  announce[6] = static_cast<std::uint8_t>(total >> 8);
  announce[7] = static_cast<std::uint8_t>(total);
  for (int i = 8; i < 64; ++i) announce[i] = in.Byte();
  rig.Transfer(announce, sizeof announce);
  const std::uint8_t chunks = in.Byte() % 8;
  for (std::uint8_t c = 0; c < chunks; ++c) {
    std::size_t n = in.U16() % 1200;
    std::vector<std::uint8_t> bytes(n, static_cast<std::uint8_t>(c));
    rig.Transfer(bytes.data(), bytes.size());
  }
  const std::uint8_t headRoom = in.Byte() % 64;
  // At least one byte: a receive of 0 bytes is a size query.
  const std::uint16_t room = static_cast<std::uint16_t>(in.U16() % 6100 + 1);
  // Guard bytes behind both buffers must stay untouched.
  std::vector<std::uint8_t> head(headRoom + 8u, 0xA5), buffer(room + 8u, 0x5A);
  std::int32_t n = rig.Wire().receive(head.data(), headRoom, buffer.data(), room);
  if (n > static_cast<std::int32_t>(room)) std::abort();
  for (std::size_t i = headRoom; i < head.size(); ++i)
    if (head[i] != 0xA5) std::abort();
  for (std::size_t i = room; i < buffer.size(); ++i)
    if (buffer[i] != 0x5A) std::abort();
  rig.Wire().discardPending();
  // Whatever was left of the long message, a fresh short reply comes
  // through once the pipe is empty again.
  std::uint8_t drop[2048];
  for (int i = 0; i < 64 && rig.Queued(); ++i) rig.Wire().receive(drop, sizeof drop);
  if (rig.Queued()) std::abort();  // every receive takes at least one packet
  std::uint8_t reply[64] = {9, 2, 0, 3, 7, 8, 9};
  rig.Transfer(reply, sizeof reply);
  std::uint8_t out[3];
  if (rig.Wire().receive(out, 3) != 3 || out[0] != 7 || out[2] != 9) std::abort();
  return 0;
}
