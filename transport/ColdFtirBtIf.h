#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FtirDeviceIf.h"
#include "SerialTimings.h"

namespace nalto {

class NaltoBt;

// Device interface of channel 3: the instrument on a serial or Bluetooth
// port. The device parameter points either to a 32-bit port number N, which
// names /dev/rfcommN, or to a zero-terminated device path (/dev/ttyUSB0, a
// pseudo-terminal): a parameter whose first byte is '/' and whose second is
// a printable character is a path (no port number has that form: it would
// be above 8000). SetDevicePath gives a path directly.
class ColdFtirBtIf : public FtirDeviceIf {
 public:
  explicit ColdFtirBtIf(const SerialTimings& timings = SerialTimings{});
  ~ColdFtirBtIf() override;

  void SetDeviceParam(const void* param) override;
  // A device path (/dev/rfcomm0, /dev/ttyUSB0, a pseudo-terminal); empty
  // goes back to the port number.
  void SetDevicePath(const std::string& path);
  std::int32_t Open() override;
  std::int32_t Close() override;
  bool IsOpen() override;
  std::int32_t GetConnState() override;
  void ForceDisconnect(bool flag) override;
  // One message of at most `size` bytes.
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) override;
  std::int32_t ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) override;
  std::int32_t Write(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                     std::uint32_t dataLength) override;
  std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* written) override;
  // No size limit of its own.
  std::uint32_t GetMaxMessageSize() override { return 0xFFFFFFFFu; }
  void Lock() override;
  void Unlock() override;
  std::int32_t GetCommType() override { return 3; }
  void AbortTransfers() override;

  // The device path Open uses.
  std::string DevicePath() const;

 private:
  void Refresh();

  SerialTimings m_Timings;
  std::unique_ptr<NaltoBt> m_pBt;
  std::mutex m_IfLock;
  std::uint32_t m_nBtLockDepth = 0;
  std::string m_szPath;
};

}  // namespace nalto
