#pragma once
#include "ControlDeviceAccess.h"

namespace nalto {

// The control-code driver's device nodes, driven by ioctl. Each request
// passes a ControlRequest record (pipe number, buffer, size); the driver
// returns the bytes moved.
class IoctlControlDeviceAccess : public ControlDeviceAccess {
 public:
  struct ControlRequest {
    std::uint32_t pipe;
    std::uint32_t size;
    std::uint64_t buffer;
    std::uint32_t timeoutMs;
    std::uint32_t reserved;
  };
  std::unique_ptr<ControlDeviceHandle> Open(const std::string& name, int* error) override;
};

}  // namespace nalto
