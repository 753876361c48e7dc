#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ControlDeviceAccess.h"
#include "SimUsbInstrument.h"

namespace nalto {

// A simulated control-code driver: devices by name, each backed by a
// simulated instrument; a device can be held by another program (it does
// not open). Requests move control packets and data on the pipes.
class SimControlDriver : public ControlDeviceAccess {
 public:
  void Attach(const std::string& name, std::shared_ptr<SimUsbInstrument> instrument);
  void SetHeldElsewhere(const std::string& name, bool held);

  std::unique_ptr<ControlDeviceHandle> Open(const std::string& name, int* error) override;

 private:
  struct Slot {
    std::shared_ptr<SimUsbInstrument> instrument;
    std::shared_ptr<bool> inUse = std::make_shared<bool>(false);
    bool heldElsewhere = false;
  };
  std::mutex m_Lock;
  std::map<std::string, Slot> m_Slots;
};

}  // namespace nalto
