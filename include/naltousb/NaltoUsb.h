#pragma once
#include <cstdint>

#include "NaltoUsbExport.h"

namespace nalto {
class NaltoWireIf;
class UsbConn;
}  // namespace nalto

// Version word of the instrument's USB firmware (four bytes as the device
// reports them).
struct deviceID2 {
  std::uint8_t bytes[4];
};

// One attached instrument as GetConnectedDevices reports it (packed, 265 bytes).
#pragma pack(push, 1)
struct NaltoUsbDeviceRec {
  std::int32_t commType;  // 1 legacy driver, 201 generic USB driver
  char path[261];         // zero-terminated device path
};
#pragma pack(pop)
static_assert(sizeof(NaltoUsbDeviceRec) == 265, "device record size is fixed");

// One USB link to the instrument: finds the instrument among the attached
// devices, opens it through the fitting wire, moves whole messages in both
// directions and keeps the link alive (heartbeat when idle, reconnection
// after a loss). All operations return 0 on success or a negative status
// unless stated.
//
// A send takes the link's lock and keeps it for the matching receive on the
// same thread, so that one exchange is never interleaved with another. A
// second send without a receive does not stack another hold, and endExchange
// releases a hold that a caller abandoned.
class NALTOUSB_API NaltoUsb {
 public:
  NaltoUsb();
  explicit NaltoUsb(std::int32_t commType);
  virtual ~NaltoUsb();
  NaltoUsb(const NaltoUsb&) = delete;
  NaltoUsb& operator=(const NaltoUsb&) = delete;

  // Chooses the channel (1 or 201) and the device path (null or empty: any
  // device), then connects. -11 when no attached device fits.
  std::int32_t connect(std::int32_t commType, const char* devicePath);
  std::int32_t connect();
  std::int32_t disconnect();

  std::int32_t sendMessage(const void* message, std::int32_t length);
  std::int32_t sendMessage(const void* head, std::int32_t headLength, const void* data,
                           std::int32_t dataLength);
  // Byte count or a negative error; size 0 asks for the size of the waiting
  // message, which stays waiting.
  std::int32_t receiveMessage(void* buffer, std::int32_t size);
  std::int32_t receiveMessage(void* head, void* buffer, std::int32_t size);
  // The same with the head's capacity given (head bytes beyond it are dropped).
  std::int32_t receiveMessage(void* head, std::int32_t headCapacity, void* buffer, std::int32_t size);
  // Send then receive under the lock; the receive's result.
  std::int32_t exchangeMessage(const void* message, std::int32_t length, void* reply, std::int32_t size);
  // Reads and drops the waiting message (after a size query the caller will
  // not follow up) and ends the exchange. 0, or the wire's read error.
  std::int32_t discardMessage();
  // Ends an exchange the calling thread began with a send and did not finish.
  void endExchange();

  std::int32_t GetConnState();
  std::int32_t GetCommType();
  // Path of the connected device (empty when none).
  const char* GetDevicePath();

  // Lists the attached instruments. *count = their number; *devices = null
  // when none, else a zero-initialised array of NaltoUsbDeviceRec that the
  // caller frees with NaltoUsbFreeDevices. True when at least one exists.
  static bool GetConnectedDevices(int* count, void** devices);

  void EnableAutoReconnect();
  void DisableAutoReconnect();
  void SetDelayReconnectTime(std::uint32_t ms);

  bool setTestMode(bool on);
  std::int32_t getVersion(deviceID2* version);

  // Packed library version: major << 16 | minor << 8 | patch.
  static std::uint32_t GetLibraryVersion();

  // The vendor and product ID by which instruments on the generic driver are
  // found (defaults 0x1A2B and 0x0201; the installed udev rule names the
  // same pair). Applies to links and device lists made afterwards.
  static void SetDeviceIds(std::uint16_t vendorId, std::uint16_t productId);
  static void GetDeviceIds(std::uint16_t* vendorId, std::uint16_t* productId);

 private:
  friend class nalto::UsbConn;
  struct Impl;
  Impl* m_pImpl;
};

// Frees a device list returned by NaltoUsb::GetConnectedDevices.
extern "C" NALTOUSB_API void NaltoUsbFreeDevices(void* devices);
