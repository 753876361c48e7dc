#pragma once
#include <cstddef>
#include <cstdint>

namespace nalto {

// An opened device of the control-code driver. Every request carries a
// control code and, for the pipe codes, a pipe number; the data buffer is
// the request's output buffer (filled for reads, sent for writes).
class ControlDeviceHandle {
 public:
  // Control codes of the driver.
  static constexpr std::uint32_t kGetConfiguration = 0x222000;
  static constexpr std::uint32_t kReadPipe = 0x22204E;
  static constexpr std::uint32_t kWritePipe = 0x222051;

  virtual ~ControlDeviceHandle() = default;
  // Bytes moved or a negative errno-style code.
  virtual long Request(std::uint32_t code, std::uint32_t pipe, std::uint8_t* buffer, std::size_t size,
                       std::uint32_t timeoutMs) = 0;
  virtual void Cancel() = 0;
};

}  // namespace nalto
