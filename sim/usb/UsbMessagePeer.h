#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nalto {

// The firmware behind a simulated USB instrument: takes whole host messages
// and hands out whole device messages.
class UsbMessagePeer {
 public:
  virtual ~UsbMessagePeer() = default;
  virtual void HostWrite(const std::uint8_t* data, std::size_t size) = 0;
  virtual bool DeviceRead(std::vector<std::uint8_t>& out, std::chrono::milliseconds timeout) = 0;
  virtual void Interrupt() = 0;
};

// Adapts any firmware simulator with the same three operations; it keeps
// the firmware alive as long as the instrument in front of it.
template <class Firmware>
class UsbMessagePeerOf : public UsbMessagePeer {
 public:
  explicit UsbMessagePeerOf(std::shared_ptr<Firmware> firmware) : m_pFirmware(std::move(firmware)) {}
  void HostWrite(const std::uint8_t* data, std::size_t size) override { m_pFirmware->HostWrite(data, size); }
  bool DeviceRead(std::vector<std::uint8_t>& out, std::chrono::milliseconds timeout) override {
    return m_pFirmware->DeviceRead(out, timeout);
  }
  void Interrupt() override { m_pFirmware->Interrupt(); }

 private:
  std::shared_ptr<Firmware> m_pFirmware;
};

}  // namespace nalto
