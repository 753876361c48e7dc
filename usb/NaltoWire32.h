#pragma once
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ControlDeviceAccess.h"
#include "PacketWire.h"

namespace nalto {

// Wire to an instrument on the control-code driver: devices <prefix>0 to
// <prefix>9, every transfer a control request on a pipe (2 control packets
// from the device, 3 to it, 4 long data from it, 5 to it); long data in
// chunks of at most 4096 bytes without acknowledgements.
class NaltoWire32 : public PacketWire {
 public:
  NaltoWire32(std::shared_ptr<ControlDeviceAccess> access, std::string prefix, const UsbTimings& timings);
  ~NaltoWire32() override;

  std::int32_t connect(const std::string& devicePath) override;
  void disconnect() override;

  // The device names that open now (each closed again at once).
  static std::vector<std::string> Enumerate(ControlDeviceAccess& access, const std::string& prefix);
  static std::string DeviceName(const std::string& prefix, int index);

 protected:
  long WriteControl(const std::uint8_t packet[ControlPacket::kSize]) override;
  long ReadControl(std::uint8_t packet[ControlPacket::kSize]) override;
  long WriteData(const std::uint8_t* data, std::uint32_t size) override;
  long ReadData(std::uint8_t* buffer, std::uint32_t size) override;
  void CancelTransfers() override;
  bool IsOpen() override { return m_pDevice != nullptr; }

 private:
  long Pipe(std::uint32_t code, std::uint32_t pipe, std::uint8_t* buffer, std::uint32_t size);

  std::shared_ptr<ControlDeviceAccess> m_pAccess;
  std::string m_szPrefix;
  std::mutex m_HandleLock;
  std::unique_ptr<ControlDeviceHandle> m_pDevice;
  std::array<std::uint8_t, 1024> m_Configuration{};
};

}  // namespace nalto
