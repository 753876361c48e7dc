#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace nalto {

// The 64-byte control packet that frames every message on the instrument's
// USB wires: type, sequence byte, big-endian payload length, 60 payload bytes.
struct ControlPacket {
  static constexpr std::size_t kSize = 64;
  static constexpr std::size_t kPayload = 60;
  static constexpr std::size_t kMaxHead = 56;  // head piece room behind a long length

  enum Type : std::uint8_t {
    kShortToDevice = 8,
    kShortToHost = 9,
    kLongToDevice = 10,
    kLongToHost = 11,
    kLongRefused = 12,
    kVersion = 13,
    kTestModeOn = 14,
    kTestModeOff = 15,
    kConfiguration = 16,
  };

  std::uint8_t type = 0;
  std::uint8_t seq = 0;
  std::uint16_t length = 0;
  std::array<std::uint8_t, kPayload> payload{};

  void Encode(std::uint8_t out[kSize]) const;
  // Any 64 bytes decode; Valid tells whether the length fits the payload.
  static ControlPacket Decode(const std::uint8_t in[kSize]);
  bool Valid() const { return length <= kPayload; }

  // Long-message announcement: total length (big-endian) in bytes 0..3 and
  // the head piece behind it.
  static ControlPacket Long(std::uint8_t type, std::uint8_t seq, std::uint32_t total,
                            const std::uint8_t* head, std::size_t headLength);
  std::uint32_t LongTotal() const;
  // Head piece bytes of a long announcement (0 when length < 5).
  std::size_t HeadLength() const { return length > 4 && Valid() ? length - 4u : 0u; }
};

}  // namespace nalto
