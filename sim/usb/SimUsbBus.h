#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimUsbInstrument.h"
#include "UsbDeviceAccess.h"

namespace nalto {

// A simulated USB bus with zero or more instruments on the generic driver,
// each at its own bus-port path. An instrument that one handle has open is
// not offered and cannot be opened again, as a claimed interface.
class SimUsbBus : public UsbDeviceAccess {
 public:
  void Attach(const std::string& path, std::shared_ptr<SimUsbInstrument> instrument);
  void Detach(const std::string& path);

  std::vector<std::string> Enumerate() override;
  std::unique_ptr<UsbDeviceHandle> Open(const std::string& path, int* error) override;

  // Handles opened so far (for tests that look at reopening).
  int OpenCount();

 private:
  struct Slot {
    std::string path;
    std::shared_ptr<SimUsbInstrument> instrument;
    std::shared_ptr<bool> inUse;
  };
  std::mutex m_Lock;
  std::vector<Slot> m_Slots;
  int m_nOpened = 0;
};

}  // namespace nalto
