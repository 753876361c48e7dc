#pragma once
#include <memory>
#include <string>

#include "ControlDeviceHandle.h"

namespace nalto {

// Opens devices of the control-code driver by name.
class ControlDeviceAccess {
 public:
  virtual ~ControlDeviceAccess() = default;
  // Opens for writing, not shared; null with *error when it cannot.
  virtual std::unique_ptr<ControlDeviceHandle> Open(const std::string& name, int* error) = 0;
};

}  // namespace nalto
