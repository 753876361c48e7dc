/*
 * Attaches a simulated instrument on one of three drivers with a firmware simulator as its peer,
 * so a test can drive the USB side and look at what the firmware received. Each attach builds a
 * fresh firmware and peer, and the instrument shares that peer with the returned struct.
 */
#pragma once
#include <memory>
#include <vector>

#include "FirmwareSim.h"
#include "UsbMessagePeer.h"
#include "UsbTestRig.h"

// A simulated instrument with its firmware: the USB side in front of a
// firmware simulator.
struct SimUsbFirmware {
  std::shared_ptr<nalto::FirmwareSim> firmware = std::make_shared<nalto::FirmwareSim>();
  // Must stay declared after firmware, because this initializer reads that member.
  std::shared_ptr<nalto::UsbMessagePeer> peer =
      std::make_shared<nalto::UsbMessagePeerOf<nalto::FirmwareSim>>(firmware);
  std::shared_ptr<nalto::SimUsbInstrument> usb;
};

inline SimUsbFirmware AttachGeneric(UsbTestRig& rig, const std::string& path, nalto::SimUsbConfig cfg = {}) {
  SimUsbFirmware f;
  f.usb = rig.AddGeneric(path, cfg, f.peer);
  return f;
}
inline SimUsbFirmware AttachControl(UsbTestRig& rig, int index, nalto::SimUsbConfig cfg = {}) {
  SimUsbFirmware f;
  f.usb = rig.AddControl(index, cfg, f.peer);
  return f;
}
inline SimUsbFirmware AttachBulk(UsbTestRig& rig, const std::string& name, nalto::SimUsbConfig cfg = {}) {
  SimUsbFirmware f;
  f.usb = rig.AddBulk(name, cfg, f.peer);
  return f;
}

inline std::vector<std::uint8_t> Command(std::uint8_t code) {
  std::vector<std::uint8_t> block(16, 0);
  block[0] = code;
  return block;
}
