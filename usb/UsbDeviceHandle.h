#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace nalto {

// An opened and claimed instrument on the generic USB driver: its bulk IN and
// OUT pipes. Results: bytes moved, or a negative errno-style code
// (-ETIMEDOUT, -ECANCELED, -EPIPE for a stalled pipe, -ENODEV once unplugged).
class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;
  virtual long BulkWrite(const std::uint8_t* data, std::size_t size, std::uint32_t timeoutMs) = 0;
  // One transfer: ends when `size` bytes came or at a short packet.
  virtual long BulkRead(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs) = 0;
  virtual std::uint16_t InPacketSize() = 0;
  virtual std::uint16_t OutPacketSize() = 0;
  // 1 low, 2 full, 3 high, 4 super speed; 0 unknown.
  virtual int Speed() = 0;
  virtual int ClearHalt(bool in) = 0;
  // Drops whatever the pipes still hold.
  virtual void Flush() {}
  // Ends every transfer in flight and every later one with -ECANCELED.
  virtual void Cancel() = 0;
  virtual std::string Path() = 0;
};

}  // namespace nalto
