#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "SerialTimings.h"

namespace nalto {

class BtCom;

// Owner of one serial link, opened by port number (/dev/rfcommN) or by a
// device path, always at 115,200 baud.
class NaltoBt {
 public:
  explicit NaltoBt(const SerialTimings& timings = SerialTimings{});
  ~NaltoBt();
  NaltoBt(const NaltoBt&) = delete;
  NaltoBt& operator=(const NaltoBt&) = delete;

  std::int32_t open(int portNumber);
  std::int32_t open(const std::string& devicePath);
  void close();
  // Closes the port but keeps the link object: a thread inside send or
  // receive gets its failure and leaves; close follows.
  void Abort();
  std::int32_t ForceDisconnect(bool delayReconnect);
  // 0 none, 1 connected, 2 lost (2 without a link).
  std::int32_t GetConnState() const;
  std::int32_t send(const std::uint8_t* first, std::uint32_t firstLength, const std::uint8_t* second,
                    std::uint32_t secondLength);
  std::int32_t receive(std::uint8_t* first, std::uint32_t* firstLength, std::uint8_t* second,
                       std::uint32_t* secondLength);
  void Lock();
  void Unlock();

 private:
  SerialTimings m_Timings;
  std::unique_ptr<BtCom> m_pCom;
};

}  // namespace nalto
