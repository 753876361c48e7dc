#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "FtirDeviceIf.h"
#include "NetTimings.h"

class NetIf;

namespace nalto {

// Device interface of channel 2: the instrument on the network. The device
// parameter is the instrument's address as zero-terminated UTF-16 text:
// a host name or address, optionally with a port ("host:port",
// "[v6addr]:port"); without one the instrument's port 10001 is used.
class ColdFtirNetIf : public FtirDeviceIf {
 public:
  explicit ColdFtirNetIf(const NetTimings& timings = NetTimings{});
  ~ColdFtirNetIf() override;

  void SetDeviceParam(const void* param) override;
  std::int32_t Open() override;
  std::int32_t Close() override;
  bool IsOpen() override;
  std::int32_t GetConnState() override;
  void ForceDisconnect(bool flag) override;
  // One message of at most `size` bytes (a shorter one is a whole message
  // too: data objects arrive in chunks of any size up to the one asked for).
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) override;
  std::int32_t ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) override;
  std::int32_t Write(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                     std::uint32_t dataLength) override;
  std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* written) override;
  std::uint32_t GetMaxMessageSize() override { return 508; }
  void Lock() override;
  void Unlock() override;
  void GetCommStats(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c) override;
  std::int32_t GetCommType() override { return 2; }
  void AbortTransfers() override;

  const std::string& HostText() const { return m_szHost; }

 private:
  void Refresh();

  NetTimings m_Timings;
  std::unique_ptr<NetIf> m_pNetIf;
  std::mutex m_IfLock;                // m_pNetIf against Close, for state queries
  std::uint32_t m_nNetLockDepth = 0;  // NetIf locks taken under the exchange lock
  std::string m_szHost;
};

}  // namespace nalto
