/*
 * Keeps a list of simulated USB devices by path and opens each for one handle at a time. A handle
 * shares the instrument and the in-use flag with its slot, so both survive a Detach. It locks the
 * bus's mutex through a plain pointer when it is destroyed, so the bus must outlive its handles.
 */
#include "SimUsbBus.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace nalto {

namespace {

class SimUsbHandle : public UsbDeviceHandle {
 public:
  SimUsbHandle(std::string path, std::shared_ptr<SimUsbInstrument> instrument, std::shared_ptr<bool> inUse,
               std::mutex* busLock)
      : m_szPath(std::move(path)),
        m_pInstrument(std::move(instrument)),
        m_pInUse(std::move(inUse)),
        m_pBusLock(busLock) {}
  ~SimUsbHandle() override {
    std::lock_guard<std::mutex> g(*m_pBusLock);
    *m_pInUse = false;
  }
  long BulkWrite(const std::uint8_t* data, std::size_t size, std::uint32_t) override {
    // Tested here because HostWriteTo is not given the cancel flag, as HostReadFrom is. The write
    // timeout is not used.
    if (m_bCancelled.load()) return -ECANCELED;
    return m_pInstrument->HostWriteTo(3, data, size);
  }
  long BulkRead(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs) override {
    return m_pInstrument->HostReadFrom(2, buffer, size, timeoutMs, &m_bCancelled);
  }
  std::uint16_t InPacketSize() override { return m_pInstrument->Config().inPacket; }
  std::uint16_t OutPacketSize() override { return m_pInstrument->Config().inPacket; }
  // Derived from the packet size alone: 512 gives 3, 64 gives 2.
  int Speed() override { return m_pInstrument->Config().inPacket >= 512 ? 3 : 2; }
  int ClearHalt(bool) override { return 0; }
  void Cancel() override {
    // Set before the readers are woken, so that a woken read finds the flag; it is not reset for
    // the life of the handle.
    m_bCancelled.store(true);
    m_pInstrument->WakeReaders();
  }
  std::string Path() override { return m_szPath; }

 private:
  std::string m_szPath;
  std::shared_ptr<SimUsbInstrument> m_pInstrument;
  std::shared_ptr<bool> m_pInUse;
  std::mutex* m_pBusLock;
  std::atomic<bool> m_bCancelled{false};
};

}  // namespace

void SimUsbBus::Attach(const std::string& path, std::shared_ptr<SimUsbInstrument> instrument) {
  std::lock_guard<std::mutex> g(m_Lock);
  // Paths are not checked for duplicates. Open uses the first slot with the path, while Detach
  // removes all of them.
  m_Slots.push_back({path, std::move(instrument), std::make_shared<bool>(false)});
}

void SimUsbBus::Detach(const std::string& path) {
  std::lock_guard<std::mutex> g(m_Lock);
  // An open handle goes on working with its instrument. Attaching the path again makes a fresh
  // in-use flag, so it can be opened even while the old handle lives.
  m_Slots.erase(std::remove_if(m_Slots.begin(), m_Slots.end(), [&](const Slot& s) { return s.path == path; }),
                m_Slots.end());
}

std::vector<std::string> SimUsbBus::Enumerate() {
  std::lock_guard<std::mutex> g(m_Lock);
  std::vector<std::string> paths;
  // A device in use is left out, so a host lists only what it could open now.
  for (auto& s : m_Slots)
    if (s.instrument->Plugged() && !*s.inUse) paths.push_back(s.path);
  return paths;
}

std::unique_ptr<UsbDeviceHandle> SimUsbBus::Open(const std::string& path, int* error) {
  std::lock_guard<std::mutex> g(m_Lock);
  for (auto& s : m_Slots) {
    if (s.path != path) continue;
    // An unplugged device is reported like an unknown path, with -ENOENT.
    if (!s.instrument->Plugged()) break;
    if (*s.inUse) {
      if (error) *error = -EBUSY;
      return nullptr;
    }
    *s.inUse = true;
    // Counts successful opens over the life of the bus; closing a handle does not lower it.
    ++m_nOpened;
    return std::make_unique<SimUsbHandle>(s.path, s.instrument, s.inUse, &m_Lock);
  }
  if (error) *error = -ENOENT;
  return nullptr;
}

int SimUsbBus::OpenCount() {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_nOpened;
}

}  // namespace nalto
