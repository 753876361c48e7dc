#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FtirDeviceIf.h"

class NaltoUsb;

namespace nalto {

// The USB transport (channels 1 and 201): whole messages over a NaltoUsb
// link, which finds the instrument, keeps the link alive and reconnects it.
class ColdFtirDevice : public FtirDeviceIf {
 public:
  static constexpr std::uint32_t kMaxMessageSize = 508;

  // An attached instrument as the USB library lists it.
  struct Candidate {
    std::int32_t commType;
    std::string path;
  };

  explicit ColdFtirDevice(std::int32_t commType = 1);
  ~ColdFtirDevice() override;

  // The device path (text, at most 260 characters); null or empty: any device.
  void SetDeviceParam(const void* param) override;
  std::int32_t Open() override;
  std::int32_t Close() override;
  bool IsOpen() override;
  std::int32_t GetConnState() override;
  void ForceDisconnect(bool flag) override;
  void EnableAutoReconnect() override;
  void DisableAutoReconnect() override;
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) override;
  // A message larger than `capacity` fails and is read and dropped, so that
  // the next reply is the right one.
  std::int32_t ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) override;
  std::int32_t Write(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                     std::uint32_t dataLength) override;
  std::int32_t Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* written) override;
  std::uint32_t GetMaxMessageSize() override { return kMaxMessageSize; }
  // Ending an exchange also ends the link's hold of it.
  void Unlock() override;
  std::int32_t GetCommType() override { return m_nCommType.load(); }
  void AbortTransfers() override;

  // The attached instruments; true when there is at least one.
  static bool GetConnectedDevices(std::vector<Candidate>* devices);
  // The instruments this process has open through a USB transport.
  static std::vector<Candidate> OpenLinks();
  // The path of the open link (empty when not open).
  std::string DevicePath();

 private:
  std::shared_ptr<NaltoUsb> Usb();

  std::mutex m_Lock;
  std::shared_ptr<NaltoUsb> m_pUsb;
  std::atomic<bool> m_bOpen{false};
  std::atomic<std::int32_t> m_nCommType;
  std::string m_szDevicePath;
};

}  // namespace nalto
