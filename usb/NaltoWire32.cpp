/*
 * Reaches a device on the control-code driver, where each transfer is a request naming a pipe.
 * There is no device list to ask, so both the enumeration and connect() try numbered names and see
 * which open. connect() reads the configuration before it stores the handle, then checks the
 * device with a version query. The transfer overrides differ in request code and pipe number and
 * share Pipe().
 */
#include "NaltoWire32.h"

#include "TraceOut.h"

namespace nalto {

namespace {
const PacketWire::Traits kTraits{"NaltoWire32 can't get mutex\n",
                                 "Warning: NaltoWire32 disconnect still had mutex locked\n",
                                 4096,
                                 4096,
                                 false,
                                 false};
// Bounds both the enumeration and the search in connect(), so that every listed name can also be
// connected.
constexpr int kDevices = 10;
}  // namespace

NaltoWire32::NaltoWire32(std::shared_ptr<ControlDeviceAccess> access, std::string prefix,
                         const UsbTimings& timings)
    : PacketWire(kTraits, timings), m_pAccess(std::move(access)), m_szPrefix(std::move(prefix)) {}

NaltoWire32::~NaltoWire32() { disconnect(); }

std::string NaltoWire32::DeviceName(const std::string& prefix, int index) {
  return prefix + std::to_string(index);
}

// Gaps are allowed: if only numbers 0 and 3 open, the list holds those two names.
std::vector<std::string> NaltoWire32::Enumerate(ControlDeviceAccess& access, const std::string& prefix) {
  std::vector<std::string> names;
  for (int i = 0; i < kDevices; ++i) {
    int error = 0;
    std::string name = DeviceName(prefix, i);
    if (access.Open(name, &error)) names.push_back(name);
  }
  return names;
}

// Returns -11 when no device opens, -12 when its configuration cannot be read and -10 when the
// version query fails.
std::int32_t NaltoWire32::connect(const std::string& devicePath) {
  disconnect();
  if (!m_pAccess) return -11;
  std::unique_ptr<ControlDeviceHandle> device;
  std::string name;
  for (int i = 0; i < kDevices && !device; ++i) {
    name = DeviceName(m_szPrefix, i);
    // A given path must match a name exactly; there is no fallback to another device. An empty
    // path takes the first name that opens.
    if (!devicePath.empty() && devicePath != name) continue;
    int error = 0;
    device = m_pAccess->Open(name, &error);
  }
  if (!device) return -11;
  m_bCancelled.store(false);
  // Uses the local handle, so a failure needs no cleanup: the device closes when the function
  // returns.
  long n = device->Request(ControlDeviceHandle::kGetConfiguration, 0, m_Configuration.data(),
                           m_Configuration.size(), m_Timings.connectPipeTimeout);
  if (n < 0) {
    // Without its configuration the device is not usable: no version query.
    DebugOut("Error in NaltoWire32::connect %ld (0x%lx)\n", n, static_cast<unsigned long>(n));
    return -12;
  }
  {
    std::lock_guard<std::mutex> g(m_HandleLock);
    m_pDevice = std::move(device);
  }
  m_szPath = name;
  // The version query runs with the connect timeout, and the normal one follows once it succeeds.
  m_nPipeTimeout = m_Timings.connectPipeTimeout;
  if (QueryVersion() != 0) {
    disconnect();
    return -10;
  }
  m_nPipeTimeout = m_Timings.pipeTimeout;
  return 0;
}

void NaltoWire32::disconnect() {
  {
    std::lock_guard<std::mutex> g(m_HandleLock);
    m_pDevice.reset();
  }
  m_szPath.clear();
  ResetOnDisconnect();
}

// The lock keeps the handle from being reset while Cancel runs.
void NaltoWire32::CancelTransfers() {
  std::lock_guard<std::mutex> g(m_HandleLock);
  if (m_pDevice) m_pDevice->Cancel();
}

// Returns -1 without a request when the wire is closed or cancelled, else the driver's own result.
long NaltoWire32::Pipe(std::uint32_t code, std::uint32_t pipe, std::uint8_t* buffer, std::uint32_t size) {
  if (!m_pDevice || m_bCancelled.load()) return -1;
  return m_pDevice->Request(code, pipe, buffer, size, m_nPipeTimeout);
}

long NaltoWire32::WriteControl(const std::uint8_t packet[ControlPacket::kSize]) {
  // Request takes one mutable buffer for both directions, hence the cast. Anything but a whole
  // packet gives -2.
  long n = Pipe(ControlDeviceHandle::kWritePipe, 3, const_cast<std::uint8_t*>(packet), ControlPacket::kSize);
  return n == static_cast<long>(ControlPacket::kSize) ? 0 : -2;
}

long NaltoWire32::ReadControl(std::uint8_t packet[ControlPacket::kSize]) {
  long n = Pipe(ControlDeviceHandle::kReadPipe, 2, packet, ControlPacket::kSize);
  return n == static_cast<long>(ControlPacket::kSize) ? 0 : -4;
}

// Unlike the control packets, long data returns the raw count, so the caller must handle a short
// transfer.
long NaltoWire32::WriteData(const std::uint8_t* data, std::uint32_t size) {
  return Pipe(ControlDeviceHandle::kWritePipe, 5, const_cast<std::uint8_t*>(data), size);
}

long NaltoWire32::ReadData(std::uint8_t* buffer, std::uint32_t size) {
  return Pipe(ControlDeviceHandle::kReadPipe, 4, buffer, size);
}

}  // namespace nalto
