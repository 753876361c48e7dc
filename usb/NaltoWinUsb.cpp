/*
 * Moves packets and long data over the bulk pipes of a device on the generic driver. connect()
 * chooses and opens a device, then proves it with a version query and a configuration before the
 * wire counts as connected. The overrides at the end serve the base class and all pass through
 * WritePipe and ReadPipe, which refuse to start once the wire is closed or cancelled.
 */
#include "NaltoWinUsb.h"

#include <algorithm>

#include "TraceOut.h"

namespace nalto {

namespace {
const PacketWire::Traits kTraits{"NaltoWinUsb can't get mutex\n",
                                 "Warning: NaltoWinUsb disconnect still had mutex locked\n",
                                 32767,
                                 0,
                                 true,
                                 true};
}

NaltoWinUsb::NaltoWinUsb(std::shared_ptr<UsbDeviceAccess> access, const UsbTimings& timings)
    : PacketWire(kTraits, timings), m_pAccess(std::move(access)) {}

// Must be called here: once the base destructor runs, this class's overrides and device handle are
// gone.
NaltoWinUsb::~NaltoWinUsb() { disconnect(); }

bool NaltoWinUsb::IsOpen() { return m_pDevice != nullptr; }

// Returns -12 when there is no driver access or no device, -11 when the open fails and -10 when
// the device does not answer the setup.
std::int32_t NaltoWinUsb::connect(const std::string& devicePath) {
  TraceOut("connect %s\n", devicePath.c_str());
  disconnect();
  if (!m_pAccess) return -12;
  std::vector<std::string> paths = m_pAccess->Enumerate();
  std::string chosen;
  // A path that is not attached is replaced by the first device found: asking for "usb:1-2" with
  // only "usb:1-4" present opens "usb:1-4", and m_szPath records that.
  if (!devicePath.empty() && std::find(paths.begin(), paths.end(), devicePath) != paths.end())
    chosen = devicePath;
  else if (!paths.empty())
    chosen = paths.front();
  if (chosen.empty()) {
    disconnect();
    return -12;
  }
  int error = 0;
  std::unique_ptr<UsbDeviceHandle> device = m_pAccess->Open(chosen, &error);
  if (!device) {
    TraceOut("Error: CreateFile() returned: %d.", error);
    return -11;
  }
  TraceOut("Yeah! CreateFile() worked!\r\n");
  TraceOut("WinUsb_Initialize() worked!\r\n");
  switch (device->Speed()) {
    case 1:
      TraceOut("Device speed: %d (Low speed).\n", 1);
      break;
    case 2:
      TraceOut("Device speed: %d (Full speed).\n", 2);
      break;
    case 0:
      TraceOut("Error getting device speed: %d.\n", 0);
      break;
    default:
      TraceOut("Device speed: %d (High speed).\n", device->Speed());
      break;
  }
  m_nInPacket = device->InPacketSize();
  TraceOut("Pipe IN: bulk, max packet %u\n", static_cast<unsigned>(m_nInPacket));
  TraceOut("Pipe OUT: bulk, max packet %u\n", static_cast<unsigned>(device->OutPacketSize()));
  // Cleared before the setup exchange, since a flag left from an earlier cancel would make each
  // transfer below fail.
  m_bCancelled.store(false);
  {
    std::lock_guard<std::mutex> g(m_HandleLock);
    m_pDevice = std::move(device);
  }
  m_szPath = chosen;
  // The setup runs with the connect timeout; the normal one is set only after both steps succeed.
  m_nPipeTimeout = m_Timings.connectPipeTimeout;
  m_pDevice->Flush();
  if (QueryVersion() != 0) {
    disconnect();
    return -10;
  }
  if (SendConfiguration() != 0) {
    disconnect();
    return -10;
  }
  m_nPipeTimeout = m_Timings.pipeTimeout;
  return 0;
}

// With nothing open it skips the trace and the close but still resets the base state. connect()
// relies on this to start from a clean state.
void NaltoWinUsb::disconnect() {
  if (!m_pDevice && m_szPath.empty()) {
    ResetOnDisconnect();
    return;
  }
  TraceOut("disconnect\n");
  {
    std::lock_guard<std::mutex> g(m_HandleLock);
    m_pDevice.reset();
  }
  m_szPath.clear();
  ResetOnDisconnect();
}

// Holding the handle lock keeps disconnect() from destroying the device during the Cancel call.
void NaltoWinUsb::CancelTransfers() {
  std::lock_guard<std::mutex> g(m_HandleLock);
  if (m_pDevice) m_pDevice->Cancel();
}

std::uint32_t NaltoWinUsb::InPacketSize() { return m_nInPacket; }

// Any driver error becomes -1, after a stall (-32) has been cleared so that the next write can go
// through. A short count is returned as it is, for the caller to judge.
long NaltoWinUsb::WritePipe(const std::uint8_t* data, std::uint32_t size) {
  if (!m_pDevice || m_bCancelled.load()) return -1;
  long n = m_pDevice->BulkWrite(data, size, m_nPipeTimeout);
  if (n < 0) {
    if (n == -32) m_pDevice->ClearHalt(false);
    TraceOut("Error: WinUsb_WritePipe() failed (%ld)\r\n", n);
    return -1;
  }
  return n;
}

long NaltoWinUsb::ReadPipe(std::uint8_t* buffer, std::uint32_t size) {
  if (!m_pDevice || m_bCancelled.load()) return -4;
  long n = m_pDevice->BulkRead(buffer, size, m_nPipeTimeout);
  if (n < 0) {
    // A stalled pipe is cleared for the next transfer.
    if (n == -32) m_pDevice->ClearHalt(true);
    TraceOut("Error: WinUsb_ReadPipe() failed (%ld)\r\n", n);
    return -4;
  }
  return n;
}

// A control packet counts only when whole: one byte short gives -2, just as a failed write does.
long NaltoWinUsb::WriteControl(const std::uint8_t packet[ControlPacket::kSize]) {
  long n = WritePipe(packet, ControlPacket::kSize);
  return n == static_cast<long>(ControlPacket::kSize) ? 0 : -2;
}

// A short packet gives -4, the same as a failed read, so callers cannot tell the two apart.
long NaltoWinUsb::ReadControl(std::uint8_t packet[ControlPacket::kSize]) {
  long n = ReadPipe(packet, ControlPacket::kSize);
  return n == static_cast<long>(ControlPacket::kSize) ? 0 : -4;
}

long NaltoWinUsb::WriteData(const std::uint8_t* data, std::uint32_t size) { return WritePipe(data, size); }

long NaltoWinUsb::ReadData(std::uint8_t* buffer, std::uint32_t size) { return ReadPipe(buffer, size); }

}  // namespace nalto
