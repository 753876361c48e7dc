/*
 * Builds a self-contained set of USB backends for one test and attaches simulated instruments to
 * them. The constructor points the backends at the rig's own bus, control driver, folder and
 * device table; each Add method then makes an instrument and registers it with the driver of its
 * kind. Backends() and Shared() reach the same object, so a setting changed through the first is
 * seen through the second.
 */
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SharedSegment.h"
#include "SimBulkPipeDevice.h"
#include "SimControlDriver.h"
#include "SimUsbBus.h"
#include "SimUsbInstrument.h"
#include "UsbPlatform.h"

// Simulated instruments on all three drivers, and the backends that reach
// them: a simulated generic bus, a simulated control-code driver, a
// temporary folder of bulk-pipe devices and a device table of its own.
class UsbTestRig {
 public:
  explicit UsbTestRig(std::uint32_t scale = 50) {
    // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/naltousb-XXXXXX";
    m_Root = mkdtemp(tmpl);
    static std::atomic<int> counter{0};
    m_Backends = std::make_shared<nalto::UsbBackends>();
    m_Backends->generic = m_pBus;
    m_Backends->control = m_pControl;
    m_Backends->settings.bulkPipeRoot = m_Root;
    m_Backends->settings.controlDevicePrefix = "/dev/sim-J6-FTIR-";
    // The process id separates test programs running side by side, and the counter separates rigs
    // within one process, so no two of them share a table.
    m_Backends->settings.deviceTableName =
        "NaltoTestTable-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    // At the default scale of 50, a wait of 15 s passes in 300 ms.
    m_Backends->timings = nalto::UsbTimings{}.Scaled(scale);
    // Waits that only bound a failure keep their length: a loaded machine
    // must not turn a slow answer into a failed connect.
    m_Backends->timings.connectPipeTimeout = 1000;
  }
  ~UsbTestRig() {
    // The bulk devices were created in m_Root, so they go before the folder is removed.
    m_BulkDevices.clear();
    nalto::SharedSegment::Remove(m_Backends->settings.deviceTableName);
    // With an error code remove_all reports a failure instead of throwing, which would end the
    // program from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_Root, ec);
  }

  std::shared_ptr<nalto::SimUsbInstrument> AddGeneric(const std::string& path, nalto::SimUsbConfig cfg = {},
                                                      std::shared_ptr<nalto::UsbMessagePeer> peer = nullptr) {
    // Replaces any kind the caller put in cfg, so the instrument matches the driver it is attached
    // to.
    cfg.kind = nalto::SimUsbKind::Generic;
    auto inst = std::make_shared<nalto::SimUsbInstrument>(cfg, peer);
    m_pBus->Attach(path, inst);
    return inst;
  }
  std::shared_ptr<nalto::SimUsbInstrument> AddControl(int index, nalto::SimUsbConfig cfg = {},
                                                      std::shared_ptr<nalto::UsbMessagePeer> peer = nullptr) {
    cfg.kind = nalto::SimUsbKind::ControlCode;
    auto inst = std::make_shared<nalto::SimUsbInstrument>(cfg, peer);
    m_pControl->Attach(ControlName(index), inst);
    return inst;
  }
  std::shared_ptr<nalto::SimUsbInstrument> AddBulk(const std::string& name, nalto::SimUsbConfig cfg = {},
                                                   std::shared_ptr<nalto::UsbMessagePeer> peer = nullptr) {
    cfg.kind = nalto::SimUsbKind::BulkPipe;
    auto inst = std::make_shared<nalto::SimUsbInstrument>(cfg, peer);
    m_BulkDevices.push_back(std::make_unique<nalto::SimBulkPipeDevice>(m_Root, name, inst));
    return inst;
  }

  std::string ControlName(int index) const {
    return m_Backends->settings.controlDevicePrefix + std::to_string(index);
  }
  std::string BulkPath(const std::string& name) const { return m_Root + "/" + name; }
  nalto::UsbBackends& Backends() { return *m_Backends; }
  std::shared_ptr<const nalto::UsbBackends> Shared() const { return m_Backends; }
  nalto::SimUsbBus& Bus() { return *m_pBus; }
  nalto::SimControlDriver& Control() { return *m_pControl; }

 private:
  std::string m_Root;
  std::shared_ptr<nalto::SimUsbBus> m_pBus = std::make_shared<nalto::SimUsbBus>();
  std::shared_ptr<nalto::SimControlDriver> m_pControl = std::make_shared<nalto::SimControlDriver>();
  std::shared_ptr<nalto::UsbBackends> m_Backends;
  std::vector<std::unique_ptr<nalto::SimBulkPipeDevice>> m_BulkDevices;
};

// Host writes (or reads) of one pipe in a transcript.
inline std::vector<nalto::SimUsbTransfer> TransfersOf(const std::vector<nalto::SimUsbTransfer>& all,
                                                      bool toDevice, int pipe) {
  std::vector<nalto::SimUsbTransfer> out;
  for (const auto& t : all)
    if (t.toDevice == toDevice && t.pipe == pipe) out.push_back(t);
  return out;
}

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  // The i >> 8 term keeps the pattern from repeating every 256 bytes, since 7 * 256 is 0 modulo
  // 256. With seed 1, byte 0 is 1 and byte 256 is 2, so a block that is lost or moved by 256 bytes
  // shows up in a comparison.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}
