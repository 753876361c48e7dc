/*
 * Converts 64-byte control packets to and from wire bytes and builds the announcement of a long
 * message. Decode keeps the length as received; Valid is the test for it.
 */
#include "ControlPacket.h"

#include <algorithm>
#include <cstring>

namespace nalto {

void ControlPacket::Encode(std::uint8_t out[kSize]) const {
  out[0] = type;
  out[1] = seq;
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  // All 60 payload bytes go out, whatever length says.
  std::memcpy(out + 4, payload.data(), kPayload);
}

ControlPacket ControlPacket::Decode(const std::uint8_t in[kSize]) {
  ControlPacket p;
  p.type = in[0];
  p.seq = in[1];
  p.length = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  std::memcpy(p.payload.data(), in + 4, kPayload);
  return p;
}

ControlPacket ControlPacket::Long(std::uint8_t type, std::uint8_t seq, std::uint32_t total,
                                  const std::uint8_t* head, std::size_t headLength) {
  ControlPacket p;
  p.type = type;
  p.seq = seq;
  // The head is cut to 56 bytes while total stays as given. With total 1000 and a 100-byte head,
  // length becomes 60 and the payload starts 00 00 03 E8.
  headLength = std::min(headLength, kMaxHead);
  p.length = static_cast<std::uint16_t>(4 + headLength);
  p.payload[0] = static_cast<std::uint8_t>(total >> 24);
  p.payload[1] = static_cast<std::uint8_t>(total >> 16);
  p.payload[2] = static_cast<std::uint8_t>(total >> 8);
  p.payload[3] = static_cast<std::uint8_t>(total);
  // head may be null when headLength is 0.
  if (headLength) std::memcpy(p.payload.data() + 4, head, headLength);
  return p;
}

std::uint32_t ControlPacket::LongTotal() const {
  return (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
         (std::uint32_t{payload[2]} << 8) | payload[3];
}

}  // namespace nalto
