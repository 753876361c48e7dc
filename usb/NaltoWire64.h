#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTable.h"
#include "PacketWire.h"
#include "PipeFile.h"

namespace nalto {

// Wire to an instrument on the bulk-pipe driver: each device is a directory
// of pipe files PIPE00 to PIPE05 (2 control packets from the device, 3 to
// it, 4 long data from it, 5 to it); long data in chunks of at most 512
// bytes without acknowledgements. Because any process may open such a
// device, the devices in use are kept in the machine-wide device table.
class NaltoWire64 : public PacketWire {
 public:
  NaltoWire64(std::string root, std::string tableName, const UsbTimings& timings);
  ~NaltoWire64() override;

  std::int32_t connect(const std::string& devicePath) override;
  void disconnect() override;

  // Devices under `root` that no live process has entered in the table and
  // that open now.
  static std::vector<std::string> Enumerate(const std::string& root, const std::string& tableName,
                                            std::uint32_t lockWaitMs);

 protected:
  long WriteControl(const std::uint8_t packet[ControlPacket::kSize]) override;
  long ReadControl(std::uint8_t packet[ControlPacket::kSize]) override;
  long WriteData(const std::uint8_t* data, std::uint32_t size) override;
  long ReadData(std::uint8_t* buffer, std::uint32_t size) override;
  void CancelTransfers() override;
  bool IsOpen() override { return m_bOpen.load(); }

 private:
  long ReadFull(PipeFile& pipe, std::uint8_t* buffer, std::uint32_t size);

  std::string m_szRoot;
  DeviceTable m_Table;
  std::array<PipeFile, 6> m_Pipes;
  std::atomic<bool> m_bOpen{false};
  bool m_bEntered = false;
};

}  // namespace nalto
