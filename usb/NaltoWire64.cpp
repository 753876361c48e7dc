/*
 * Finds, opens and releases an instrument whose driver shows it as a directory of pipe files, and
 * gives the message framing in PacketWire its raw reads and writes. connect picks a device from
 * Enumerate, opens its pipes, enters it in the shared table and then queries the version;
 * disconnect undoes this. The transfer methods run only while m_bOpen is set and m_bCancelled is
 * clear, so connect must set both before the query.
 */
#include "NaltoWire64.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "ProcessInfo.h"
#include "TraceOut.h"

namespace nalto {

namespace {
// With a send chunk of 512, 1300 bytes go out as 512, 512 and 276.
const PacketWire::Traits kTraits{"NaltoWire64 can't get mutex\n",
                                 "Warning: NaltoWire64 disconnect still had mutex locked\n",
                                 512,
                                 512,
                                 false,
                                 false};

std::string PipePath(const std::string& device, int pipe) { return device + "/PIPE0" + std::to_string(pipe); }
}  // namespace

NaltoWire64::NaltoWire64(std::string root, std::string tableName, const UsbTimings& timings)
    : PacketWire(kTraits, timings),
      m_szRoot(std::move(root)),
      m_Table(std::move(tableName), timings.tableLockWait) {}

// This process is still alive, so an entry left in the table would keep the device hidden from
// Enumerate.
NaltoWire64::~NaltoWire64() { disconnect(); }

std::vector<std::string> NaltoWire64::Enumerate(const std::string& root, const std::string& tableName,
                                                std::uint32_t lockWaitMs) {
  TraceOut("NaltoWire64::GetConnectedDevices\n");
  std::vector<std::string> found;
  DeviceTable table(tableName, lockWaitMs);
  // Without the table no device can be shown to be free.
  if (!table.ClearDead()) return found;
  // With an error code, a root that cannot be opened gives an empty list instead of an exception.
  std::error_code ec;
  std::vector<std::string> dirs;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    std::error_code e2;
    if (entry.is_directory(e2) && std::filesystem::exists(PipePath(entry.path().string(), 0), e2))
      dirs.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting makes connect's choice of the first free device
  // repeatable.
  std::sort(dirs.begin(), dirs.end());
  for (const std::string& dir : dirs) {
    bool error = false;
    // A failed lookup counts as in use, since the device cannot be shown to be free.
    if (table.Contains(dir, &error) || error) continue;
    if (PipeFile::CanOpenExclusive(PipePath(dir, 0))) found.push_back(dir);
  }
  return found;
}

// Returns 0, -11 when no device could be taken, or -10 when it does not answer the version query.
// A requested path that is not free falls back to the first free device, so devicePath() tells
// which one was opened.
std::int32_t NaltoWire64::connect(const std::string& devicePath) {
  // Gives up this object's own table entry first; otherwise Enumerate would skip the device it
  // already uses.
  disconnect();
  std::vector<std::string> devices = Enumerate(m_szRoot, m_Table.Name(), m_Timings.tableLockWait);
  std::string chosen;
  if (!devicePath.empty() && std::find(devices.begin(), devices.end(), devicePath) != devices.end())
    chosen = devicePath;
  else if (!devices.empty())
    chosen = devices.front();
  if (chosen.empty()) return -11;
  m_bCancelled.store(false);
  for (PipeFile& p : m_Pipes) p.ResetCancel();
  int r = m_Pipes[0].Open(PipePath(chosen, 0), true);
  if (r != 0) {
    DebugOut("Error in NaltoWire64::connect %d (0x%x)\n", r, static_cast<unsigned>(r));
    return -11;
  }
  // Results are ignored here because only the control pipes 2 and 3 are required below.
  for (int i = 1; i < 6; ++i) m_Pipes[static_cast<std::size_t>(i)].Open(PipePath(chosen, i), true);
  if (!m_Pipes[2].IsOpen() || !m_Pipes[3].IsOpen()) {
    for (PipeFile& p : m_Pipes) p.Close();
    return -11;
  }
  // A device this process cannot enter in the table would be free for
  // another process to take as well: refuse it.
  if (!m_Table.Enter(chosen, CurrentProcessId())) {
    TraceOut("Error: NaltoWire64 device table full or locked\n");
    for (PipeFile& p : m_Pipes) p.Close();
    m_Table.Close();
    return -11;
  }
  // Flag and path must both be set before the query, because disconnect needs them to remove the
  // entry if it fails.
  m_bEntered = true;
  m_szPath = chosen;
  m_bOpen.store(true);
  m_nPipeTimeout = m_Timings.connectPipeTimeout;
  if (QueryVersion() != 0) {
    disconnect();
    return -10;
  }
  m_nPipeTimeout = m_Timings.pipeTimeout;
  return 0;
}

// Closes the pipes before removing the entry, so the table does not offer a device that is still
// open here. m_bEntered makes a repeated call harmless to the table.
void NaltoWire64::disconnect() {
  m_bOpen.store(false);
  for (PipeFile& p : m_Pipes) p.Close();
  if (m_bEntered) {
    m_Table.Remove(m_szPath);
    m_bEntered = false;
  }
  m_Table.Close();
  m_szPath.clear();
  ResetOnDisconnect();
}

void NaltoWire64::CancelTransfers() {
  for (PipeFile& p : m_Pipes) p.Cancel();
}

// Does a single read and may return fewer bytes than asked. A count of 0 becomes an error, so a
// silent device is not taken for an empty transfer.
long NaltoWire64::ReadFull(PipeFile& pipe, std::uint8_t* buffer, std::uint32_t size) {
  long n = pipe.Read(buffer, size, m_nPipeTimeout);
  return n == 0 ? -ETIMEDOUT : n;
}

// A partly written packet counts as a failure.
long NaltoWire64::WriteControl(const std::uint8_t packet[ControlPacket::kSize]) {
  if (!IsOpen() || m_bCancelled.load()) return -2;
  long n = m_Pipes[3].Write(packet, ControlPacket::kSize, m_nPipeTimeout);
  return n == static_cast<long>(ControlPacket::kSize) ? 0 : -2;
}

long NaltoWire64::ReadControl(std::uint8_t packet[ControlPacket::kSize]) {
  if (!IsOpen() || m_bCancelled.load()) return -4;
  long n = ReadFull(m_Pipes[2], packet, ControlPacket::kSize);
  return n == static_cast<long>(ControlPacket::kSize) ? 0 : -4;
}

long NaltoWire64::WriteData(const std::uint8_t* data, std::uint32_t size) {
  if (!IsOpen() || m_bCancelled.load()) return -1;
  return m_Pipes[5].Write(data, size, m_nPipeTimeout);
}

long NaltoWire64::ReadData(std::uint8_t* buffer, std::uint32_t size) {
  if (!IsOpen() || m_bCancelled.load()) return -4;
  return ReadFull(m_Pipes[4], buffer, size);
}

}  // namespace nalto
