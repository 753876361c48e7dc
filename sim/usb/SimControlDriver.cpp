/*
 * Answers control requests for named devices by passing pipe traffic to the instrument behind the
 * name. Open hands out one handle at a time per name, and the handle frees the name when it is
 * destroyed. The in-use flag is shared, but the handle keeps only a plain pointer to the driver's
 * mutex, so the driver must outlive its handles.
 */
#include "SimControlDriver.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace nalto {

namespace {

class SimControlHandle : public ControlDeviceHandle {
 public:
  SimControlHandle(std::shared_ptr<SimUsbInstrument> instrument, std::shared_ptr<bool> inUse,
                   std::mutex* lock)
      : m_pInstrument(std::move(instrument)), m_pInUse(std::move(inUse)), m_pLock(lock) {}
  ~SimControlHandle() override {
    std::lock_guard<std::mutex> g(*m_pLock);
    *m_pInUse = false;
  }
  long Request(std::uint32_t code, std::uint32_t pipe, std::uint8_t* buffer, std::size_t size,
               std::uint32_t timeoutMs) override {
    // Cancelling is final for a handle, since nothing resets the flag; further work needs a new
    // one from Open.
    if (m_bCancelled.load()) return -ECANCELED;
    switch (code) {
      case kGetConfiguration:
        if (m_pInstrument->Config().failConfiguration) return -EIO;
        // The whole buffer counts as filled whatever its size: a request for 18 bytes returns 18,
        // with 0x12 first and zeros after it.
        std::memset(buffer, 0, size);
        if (size) buffer[0] = 0x12;
        return static_cast<long>(size);
      case kReadPipe:
        if (pipe != 2 && pipe != 4) return -EINVAL;
        // The read gets the address of the cancel flag, so that Cancel, which sets it and then
        // wakes the readers, can end a wait.
        return m_pInstrument->HostReadFrom(static_cast<int>(pipe), buffer, size, timeoutMs, &m_bCancelled);
      case kWritePipe:
        if (pipe != 3 && pipe != 5) return -EINVAL;
        return m_pInstrument->HostWriteTo(static_cast<int>(pipe), buffer, size);
      default:
        return -EINVAL;
    }
  }
  void Cancel() override {
    m_bCancelled.store(true);
    m_pInstrument->WakeReaders();
  }

 private:
  std::shared_ptr<SimUsbInstrument> m_pInstrument;
  std::shared_ptr<bool> m_pInUse;
  std::mutex* m_pLock;
  std::atomic<bool> m_bCancelled{false};
};

}  // namespace

void SimControlDriver::Attach(const std::string& name, std::shared_ptr<SimUsbInstrument> instrument) {
  std::lock_guard<std::mutex> g(m_Lock);
  // A name attached again gets the new instrument but keeps its in-use and held state. A handle
  // already open stays with the old instrument.
  m_Slots[name].instrument = std::move(instrument);
}

void SimControlDriver::SetHeldElsewhere(const std::string& name, bool held) {
  std::lock_guard<std::mutex> g(m_Lock);
  // An unknown name gets a slot without an instrument, and Open still answers -ENOENT for it,
  // because that test comes before the busy test.
  m_Slots[name].heldElsewhere = held;
}

std::unique_ptr<ControlDeviceHandle> SimControlDriver::Open(const std::string& name, int* error) {
  std::lock_guard<std::mutex> g(m_Lock);
  auto it = m_Slots.find(name);
  if (it == m_Slots.end() || !it->second.instrument || !it->second.instrument->Plugged()) {
    if (error) *error = -ENOENT;
    return nullptr;
  }
  if (it->second.heldElsewhere || *it->second.inUse) {
    if (error) *error = -EBUSY;
    return nullptr;
  }
  *it->second.inUse = true;
  return std::make_unique<SimControlHandle>(it->second.instrument, it->second.inUse, &m_Lock);
}

}  // namespace nalto
