#pragma once
// A generic-driver wire connected to a simulated instrument whose IN pipe
// the fuzzer fills: every transfer the device sends comes from the input.
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "NaltoWinUsb.h"
#include "SimUsbBus.h"
#include "SimUsbInstrument.h"

namespace nalto::fuzz {

class UsbWireRig {
 public:
  explicit UsbWireRig(std::uint16_t inPacket) {
    SimUsbConfig cfg;
    cfg.inPacket = inPacket;
    m_pInstrument = std::make_shared<SimUsbInstrument>(cfg);
    m_pBus->Attach("usb:1-1", m_pInstrument);
    UsbTimings t;
    t.pipeTimeout = 1;  // an empty pipe ends a read at once
    t.connectPipeTimeout = 50;
    t.lockTrace = 10;
    m_pWire = std::make_unique<NaltoWinUsb>(m_pBus, t);
    m_bOk = m_pWire->connect("") == 0;
  }
  bool Ok() const { return m_bOk; }
  NaltoWinUsb& Wire() { return *m_pWire; }
  std::size_t Queued() { return m_pInstrument->Queued(2); }
  // Queues `size` bytes as one IN transfer.
  void Transfer(const std::uint8_t* data, std::size_t size) {
    m_pInstrument->InjectRaw(2, std::vector<std::uint8_t>(data, data + size));
  }

 private:
  std::shared_ptr<SimUsbBus> m_pBus = std::make_shared<SimUsbBus>();
  std::shared_ptr<SimUsbInstrument> m_pInstrument;
  std::unique_ptr<NaltoWinUsb> m_pWire;
  bool m_bOk = false;
};

}  // namespace nalto::fuzz
