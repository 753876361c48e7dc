#pragma once
#include <memory>

#include "UsbBackends.h"
#include "naltousb/NaltoUsbExport.h"

namespace nalto {

// The process's USB backends. By default the real drivers (libusb for the
// generic driver, device nodes for the control-code driver) with the default
// settings and timings; a test or an application may install others. A link
// keeps the backends it was created with.
class NALTOUSB_API UsbPlatform {
 public:
  static std::shared_ptr<const UsbBackends> Current();
  // Installs `backends` (null: the defaults); returns the previous ones.
  static std::shared_ptr<const UsbBackends> Install(std::shared_ptr<const UsbBackends> backends);
  static std::shared_ptr<const UsbBackends> Defaults();
};

// Installs backends for a scope and puts the previous ones back.
class ScopedUsbBackends {
 public:
  explicit ScopedUsbBackends(std::shared_ptr<const UsbBackends> backends)
      : m_pPrevious(UsbPlatform::Install(std::move(backends))) {}
  ~ScopedUsbBackends() { UsbPlatform::Install(m_pPrevious); }
  ScopedUsbBackends(const ScopedUsbBackends&) = delete;
  ScopedUsbBackends& operator=(const ScopedUsbBackends&) = delete;

 private:
  std::shared_ptr<const UsbBackends> m_pPrevious;
};

}  // namespace nalto
