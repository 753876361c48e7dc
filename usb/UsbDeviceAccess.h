#pragma once
#include <memory>
#include <string>
#include <vector>

#include "UsbDeviceHandle.h"

namespace nalto {

// The instruments the generic USB driver can reach.
class UsbDeviceAccess {
 public:
  virtual ~UsbDeviceAccess() = default;
  // Paths of the attached instruments that are free to open, in a stable order.
  virtual std::vector<std::string> Enumerate() = 0;
  // Opens and claims one; null with *error = a negative errno when it cannot.
  virtual std::unique_ptr<UsbDeviceHandle> Open(const std::string& path, int* error) = 0;
};

}  // namespace nalto
