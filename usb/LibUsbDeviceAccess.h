#pragma once
#include <mutex>

#include "UsbDeviceAccess.h"
#include "UsbSettings.h"

struct libusb_context;

namespace nalto {

// The generic driver through libusb-1.0: instruments are the devices with
// the configured vendor and product ID that have a vendor-specific interface
// with a bulk IN and a bulk OUT endpoint. A device's path names its bus and
// port chain ("usb:<bus>-<port>[.<port>...]"), which stays the same while it
// stays plugged into the same socket.
class LibUsbDeviceAccess : public UsbDeviceAccess {
 public:
  explicit LibUsbDeviceAccess(const UsbSettings& settings);
  ~LibUsbDeviceAccess() override;

  std::vector<std::string> Enumerate() override;
  std::unique_ptr<UsbDeviceHandle> Open(const std::string& path, int* error) override;

 private:
  libusb_context* Context();

  UsbSettings m_Settings;
  std::mutex m_Lock;
  libusb_context* m_pContext = nullptr;
  bool m_bInitTried = false;
};

}  // namespace nalto
