#pragma once
#include <cstdint>
#include <string>

#include "naltousb/NaltoUsb.h"

namespace nalto {

// One wire to an instrument: opens a device of its driver and moves whole
// messages over it in the instrument's USB framing.
class NaltoWireIf {
 public:
  virtual ~NaltoWireIf() = default;
  virtual std::int32_t connect(const std::string& devicePath) = 0;
  virtual void disconnect() = 0;
  virtual bool setTestMode(bool on) = 0;
  virtual std::int32_t getVersion(deviceID2* version) = 0;
  virtual std::int32_t send(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                            std::uint32_t dataLength) = 0;
  virtual std::int32_t send(const std::uint8_t* message, std::uint32_t length) = 0;
  // Head bytes beyond headCapacity are dropped.
  virtual std::int32_t receive(std::uint8_t* head, std::uint32_t headCapacity, std::uint8_t* buffer,
                               std::uint32_t size) = 0;
  virtual std::int32_t receive(std::uint8_t* buffer, std::uint32_t size) = 0;
  virtual std::int32_t exchange(const std::uint8_t* message, std::uint32_t length, std::uint8_t* reply,
                                std::uint32_t size) = 0;
  // Millisecond tick of the last successful transfer, 0 when none yet.
  virtual std::uint32_t lastTransferTick() = 0;

  // Reads and drops a message a size query left waiting, and releases the
  // wire for other exchanges.
  virtual std::int32_t discardPending() = 0;
  // Ends every transfer in flight (and later ones) at once; for shutting down.
  virtual void cancel() = 0;
  virtual std::string devicePath() = 0;
};

}  // namespace nalto
