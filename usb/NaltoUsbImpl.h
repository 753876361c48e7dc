#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NaltoWireIf.h"
#include "UsbBackends.h"
#include "UsbConn.h"
#include "WireLock.h"
#include "naltousb/NaltoUsb.h"

namespace nalto {

// Kinds of wire, by the driver that serves the device.
enum UsbWireKind : int { kWireControlCode = 0, kWireBulkPipe = 1, kWireGeneric = 2 };

// One attached instrument found by the enumeration.
struct UsbDeviceEntry {
  std::int32_t commType;  // 201 for the generic driver, else 1
  int wireKind;
  std::string path;
};

// Every instrument the backends reach, control-code devices first, then
// bulk-pipe devices, then generic-driver devices.
std::vector<UsbDeviceEntry> EnumerateUsbDevices(const UsbBackends& backends);

}  // namespace nalto

// The link's state is internal: a member of the exported class's nested
// type would otherwise be exported with it.
struct __attribute__((visibility("hidden"))) NaltoUsb::Impl {
  explicit Impl(std::int32_t type);

  std::shared_ptr<nalto::NaltoWireIf> Wire();
  void SetWire(std::shared_ptr<nalto::NaltoWireIf> wire);
  void CancelWire();
  // Opens a wire of `kind` to `path`; *kind becomes the kind actually used.
  std::int32_t OpenWire(int* kind, const std::string& path, std::shared_ptr<nalto::NaltoWireIf>* wire);
  // Under the lock: a new wire of the stored kind to the stored path.
  std::int32_t Reconnect();
  // Under the lock: closes and forgets the wire.
  void DisconnectPartial();

  std::shared_ptr<const nalto::UsbBackends> backends;
  nalto::WireLock lock;
  std::mutex wireMutex;
  std::shared_ptr<nalto::NaltoWireIf> wire;
  std::unique_ptr<nalto::UsbConn> conn;
  std::atomic<bool> autoReconnect{true};
  std::atomic<std::uint32_t> reconnectDelay;
  std::atomic<std::int32_t> commType;
  int wireKind = nalto::kWireBulkPipe;
  std::mutex pathMutex;
  std::string devicePath;
  std::string devicePathOut;  // what GetDevicePath hands out
};

// Holds the link's lock for the returned lock's scope. A hold the thread
// already had (from a send) is kept and not given back here; a wait that
// Cancel ends holds nothing.
inline std::unique_lock<nalto::WireLock> HoldWire(nalto::WireLock& lock) {
  if (lock.HeldByMe() || !lock.Acquire(nullptr, nalto::WireLock::kLockTraceMs)) return {};
  return std::unique_lock<nalto::WireLock>(lock, std::adopt_lock);
}
