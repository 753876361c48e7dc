#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "FirmwareSim.h"
#include "FtirDeviceIf.h"

namespace nalto {

// An in-process transport to a firmware simulator, for tests: each message
// written goes to the simulator as it stands, each read takes the
// simulator's next reply. The link state follows the simulator's link: the
// transport reports a dropped link as lost, and good again once the link is
// back (with automatic reconnection enabled; without it the loss stays
// until the transport is opened again). Open fails while the link is down.
class SimTransport : public FtirDeviceIf {
 public:
  // Longest wait for one reply.
  static constexpr std::chrono::milliseconds kDefaultReadTimeout{2000};
  // Largest message either side carries.
  static constexpr std::uint32_t kMaxMessage = 1u << 20;

  // Shares ownership of the simulator.
  explicit SimTransport(std::shared_ptr<FirmwareSim> sim, std::int32_t commType = 1,
                        std::chrono::milliseconds readTimeout = kDefaultReadTimeout);
  // The simulator must outlive the transport.
  explicit SimTransport(FirmwareSim& sim, std::int32_t commType = 1,
                        std::chrono::milliseconds readTimeout = kDefaultReadTimeout);
  ~SimTransport() override;

  void SetDeviceParam(const void* param) override;
  std::int32_t Open() override;
  std::int32_t Close() override;
  bool IsOpen() override;
  std::int32_t GetConnState() override;
  // Closes the transport (the simulator's link stays as it is).
  void ForceDisconnect(bool flag) override;
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) override;
  std::int32_t ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) override;
  std::int32_t Write(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                     std::uint32_t dataLength) override;
  std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* written) override;
  std::uint32_t GetMaxMessageSize() override { return kMaxMessage; }
  // Messages written, messages read, failed operations.
  void GetCommStats(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c) override;
  std::int32_t GetCommType() override { return m_nCommType; }

  FirmwareSim& Sim() { return *m_pSim; }

 private:
  // The next reply: the one held back by a ReadAll that found it too
  // large, else the simulator's next.
  bool NextMessage(std::vector<std::uint8_t>& out);
  bool Usable();

  std::shared_ptr<FirmwareSim> m_pSim;
  const std::int32_t m_nCommType;
  const std::chrono::milliseconds m_readTimeout;
  std::atomic<bool> m_bOpen{false};
  std::atomic<bool> m_bLost{false};
  std::mutex m_mutex;  // the held-back message
  std::vector<std::uint8_t> m_vHeld;
  bool m_bHeld = false;
  std::atomic<std::uint32_t> m_nWritten{0}, m_nRead{0}, m_nFailed{0};
};

}  // namespace nalto
