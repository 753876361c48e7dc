#pragma once
#include <cstdint>

namespace nalto {

// Bookkeeping of one asynchronous request: its ID, state, name, input data
// and, once finished, its result value and response bytes. The buffers are
// part of the entry and are kept when the entry is reset for reuse.
struct AsyncRequestEntry {
  static constexpr std::uint32_t kNameCapacity = 256;
  static constexpr std::uint32_t kDataCapacity = 1024;
  static constexpr std::uint32_t kResponseCapacity = 1024;

  // Request states; the values are those of the instrument's request states.
  static constexpr std::uint32_t kStatePending = 10;
  static constexpr std::uint32_t kStateFinished = 13;
  static constexpr std::uint32_t kStateFree = 0xEEEEEEEEu;

  // Flag bit: retire the entry as soon as it finishes.
  static constexpr std::uint8_t kFlagRetireOnFinish = 0x10;

  AsyncRequestEntry() { Reset(); }

  // Back to the free state: id 0, state free, flags 0, both lengths 0.
  void Reset();

  std::uint32_t m_nId;
  std::uint32_t m_nState;
  std::uint8_t m_nFlags;
  char m_szName[kNameCapacity];
  std::uint8_t m_Data[kDataCapacity];
  std::uint32_t m_nDataLength;
  std::uint32_t m_nDataCapacity = kDataCapacity;
  std::int32_t m_nResult = 0;
  std::uint8_t m_Response[kResponseCapacity];
  std::uint32_t m_nResponseLength;
  std::uint32_t m_nResponseCapacity = kResponseCapacity;
};

}  // namespace nalto
