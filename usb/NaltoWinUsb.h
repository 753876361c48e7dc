#pragma once
#include <memory>
#include <mutex>

#include "PacketWire.h"
#include "UsbDeviceAccess.h"

namespace nalto {

// Wire to an instrument on the generic USB driver: control packets and long
// data share the bulk IN and OUT pipes; long messages to the device go in
// chunks of 32,767 bytes with a one-byte acknowledgement between them, and a
// message of whole IN packets is read by asking for one byte more.
class NaltoWinUsb : public PacketWire {
 public:
  NaltoWinUsb(std::shared_ptr<UsbDeviceAccess> access, const UsbTimings& timings);
  ~NaltoWinUsb() override;

  std::int32_t connect(const std::string& devicePath) override;
  void disconnect() override;

 protected:
  long WriteControl(const std::uint8_t packet[ControlPacket::kSize]) override;
  long ReadControl(std::uint8_t packet[ControlPacket::kSize]) override;
  long WriteData(const std::uint8_t* data, std::uint32_t size) override;
  long ReadData(std::uint8_t* buffer, std::uint32_t size) override;
  std::uint32_t InPacketSize() override;
  void CancelTransfers() override;
  bool IsOpen() override;

 private:
  long WritePipe(const std::uint8_t* data, std::uint32_t size);
  long ReadPipe(std::uint8_t* buffer, std::uint32_t size);

  std::shared_ptr<UsbDeviceAccess> m_pAccess;
  std::mutex m_HandleLock;  // guards the pointer against a concurrent cancel
  std::unique_ptr<UsbDeviceHandle> m_pDevice;
  std::uint16_t m_nInPacket = 0;
};

}  // namespace nalto
