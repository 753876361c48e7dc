#pragma once
#include <memory>

#include "ControlDeviceAccess.h"
#include "UsbDeviceAccess.h"
#include "UsbSettings.h"
#include "UsbTimings.h"

namespace nalto {

// What the USB library reaches instruments through: the generic driver, the
// control-code driver (the bulk-pipe driver is reached through the files
// under settings.bulkPipeRoot), where to look, and the link's timings.
struct UsbBackends {
  std::shared_ptr<UsbDeviceAccess> generic;
  std::shared_ptr<ControlDeviceAccess> control;
  UsbSettings settings;
  UsbTimings timings;
};

}  // namespace nalto
