/*
 * Turns frame headers and heartbeat payloads into bytes and back, with every number big-endian
 * whatever the host's byte order. The encoders clear the buffer first, so bytes they don't set go
 * out as zero. Decode checks neither the marker nor the lengths.
 */
#include "NetFrame.h"

#include <cstring>

namespace nalto {

std::uint32_t GetBe32(const std::uint8_t* p) {
  // Each byte is widened before its shift, because a byte promoted to int could be shifted into
  // the sign bit.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}

void NetFrameHeader::Encode(std::uint8_t out[kSize]) const {
  std::memset(out, 0, kSize);
  out[0] = kMarker;
  out[1] = type;
  PutBe32(out + 4, firstLength);
  PutBe32(out + 8, secondLength);
  PutBe32(out + 12, extra);
}

NetFrameHeader NetFrameHeader::Decode(const std::uint8_t in[kSize]) {
  NetFrameHeader h;
  h.type = in[1];
  h.firstLength = GetBe32(in + 4);
  h.secondLength = GetBe32(in + 8);
  h.extra = GetBe32(in + 12);
  return h;
}

void NetHeartbeat::Encode(std::uint32_t counter, std::uint8_t out[kSize]) {
  std::memset(out, 0, kSize);
  PutBe32(out, kMarker);
  PutBe32(out + 4, 16);
  PutBe32(out + 8, counter);
}

bool NetHeartbeat::Matches(const std::uint8_t* reply, std::size_t size, std::uint32_t counter) {
  // The size test comes before the reads, which reach up to byte 11.
  return reply && size == kSize && GetBe32(reply) == kMarker && GetBe32(reply + 8) == counter;
}

}  // namespace nalto
