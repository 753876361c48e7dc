#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ControlPacket.h"
#include "NaltoWireIf.h"
#include "UsbTimings.h"
#include "WireLock.h"

namespace nalto {

// The message framing shared by the three wires: short messages inside a
// control packet, long ones announced by one and sent as raw data chunks,
// version, test-mode and configuration packets, and the wire lock from a
// send to the end of its receive. A wire supplies the raw transfers of its
// driver and its traits.
class PacketWire : public NaltoWireIf {
 public:
  struct Traits {
    const char* lockTrace;     // traced while waiting for the wire lock
    const char* releaseTrace;  // traced when disconnect finds the lock still held
    std::uint32_t sendChunk;   // largest data chunk written at once
    std::uint32_t readChunk;   // largest data read at once (0: the whole rest)
    bool chunkAcks;            // a one-byte acknowledgement after every chunk but the last
    bool packetMultipleFix;    // ask one byte more for a message of whole IN packets
  };

  // Bit of the version word that shows the test mode (byte 0, top bit).
  static constexpr std::uint8_t kTestModeBit = 0x80;

  bool setTestMode(bool on) override;
  std::int32_t getVersion(deviceID2* version) override;
  std::int32_t send(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                    std::uint32_t dataLength) override;
  std::int32_t send(const std::uint8_t* message, std::uint32_t length) override;
  std::int32_t receive(std::uint8_t* head, std::uint32_t headCapacity, std::uint8_t* buffer,
                       std::uint32_t size) override;
  std::int32_t receive(std::uint8_t* buffer, std::uint32_t size) override;
  std::int32_t exchange(const std::uint8_t* message, std::uint32_t length, std::uint8_t* reply,
                        std::uint32_t size) override;
  std::uint32_t lastTransferTick() override { return m_nLastTransferTick.load(); }
  std::int32_t discardPending() override;
  void cancel() override;
  std::string devicePath() override;

 protected:
  PacketWire(Traits traits, const UsbTimings& timings);

  // Raw transfers of the driver: 0 / bytes moved, or negative.
  virtual long WriteControl(const std::uint8_t packet[ControlPacket::kSize]) = 0;
  virtual long ReadControl(std::uint8_t packet[ControlPacket::kSize]) = 0;
  virtual long WriteData(const std::uint8_t* data, std::uint32_t size) = 0;
  // One transfer of at most `size` bytes.
  virtual long ReadData(std::uint8_t* buffer, std::uint32_t size) = 0;
  virtual long ReadAck(std::uint8_t* ack) { return ReadData(ack, 1); }
  virtual std::uint32_t InPacketSize() { return 0; }
  virtual void CancelTransfers() = 0;
  virtual bool IsOpen() = 0;

  // Version query (type 13) under the wire lock: 0 or -10.
  std::int32_t QueryVersion();
  // Configuration packet (type 16) under the wire lock: 0 or -10.
  std::int32_t SendConfiguration();
  // For disconnect: release the lock a send of this thread still holds, and
  // forget any waiting packet and the version.
  void ResetOnDisconnect();
  void MarkTransfer();
  std::uint8_t NextSeq() { return ++m_nSeq; }

  Traits m_Traits;
  UsbTimings m_Timings;
  std::uint32_t m_nPipeTimeout;  // current transfer time-out
  std::string m_szPath;
  std::atomic<bool> m_bCancelled{false};

 private:
  std::int32_t SendLocked(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                          std::uint32_t dataLength);
  std::int32_t ReceiveLocked(std::uint8_t* head, std::uint32_t headCapacity, std::uint8_t* buffer,
                             std::uint32_t size, bool* release);
  std::int32_t ReadLong(std::uint32_t total, std::uint8_t* buffer);
  void Drain(std::uint32_t total);
  bool TakeLock();

  WireLock m_Lock;
  std::uint8_t m_nSeq = 0;
  bool m_bVersionKnown = false;
  deviceID2 m_Version{};
  ControlPacket m_Pending;
  bool m_bPending = false;
  std::atomic<std::uint32_t> m_nLastTransferTick{0};
};

}  // namespace nalto
