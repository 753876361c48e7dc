#pragma once
#include <cstddef>
#include <cstdint>

namespace nalto {

// Frame of the network and serial links: a 16-byte header, then up to two
// pieces. Header: byte 0 marker 0xB7, byte 1 type (1 protocol message, 0
// heartbeat), bytes 2-3 zero, bytes 4-7 first piece length, bytes 8-11
// second piece length, bytes 12-15 extra (0 for messages, 3 for heartbeats);
// every number big-endian. Receivers use only the two lengths.
struct NetFrameHeader {
  static constexpr std::size_t kSize = 16;
  static constexpr std::uint8_t kMarker = 0xB7;
  static constexpr std::uint8_t kTypeHeartbeat = 0;
  static constexpr std::uint8_t kTypeMessage = 1;
  static constexpr std::uint32_t kHeartbeatExtra = 3;

  std::uint8_t type = kTypeMessage;
  std::uint32_t firstLength = 0;
  std::uint32_t secondLength = 0;
  std::uint32_t extra = 0;

  void Encode(std::uint8_t out[kSize]) const;
  static NetFrameHeader Decode(const std::uint8_t in[kSize]);
};

// Heartbeat payload (the first piece of a type 0 frame, 16 bytes): bytes 0-3
// the heartbeat marker, bytes 4-7 the value 16, bytes 8-11 the counter,
// bytes 12-15 zero. The instrument answers with a frame whose first piece is
// 16 bytes long and repeats marker and counter. The marker is the four
// characters "HBT1" read as a big-endian number.
struct NetHeartbeat {
  static constexpr std::size_t kSize = 16;
  static constexpr std::uint32_t kMarker = 0x48425431;

  static void Encode(std::uint32_t counter, std::uint8_t out[kSize]);
  // Whether `reply` (size bytes) answers the heartbeat with `counter`.
  static bool Matches(const std::uint8_t* reply, std::size_t size, std::uint32_t counter);
};

// Largest piece a link accepts from its peer. A header announcing more is
// not a frame of this protocol: the stream is out of step.
constexpr std::uint32_t kNetMaxPiece = 16u << 20;

std::uint32_t GetBe32(const std::uint8_t* p);
void PutBe32(std::uint8_t* p, std::uint32_t v);

}  // namespace nalto
