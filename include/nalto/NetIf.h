#pragma once
#include <cstdint>

#include <nalto/NaltoExport.h>

namespace nalto {
class NetCom;
struct NetTimings;
}  // namespace nalto

// Message link to an instrument over TCP. Each message travels as one frame
// of up to two pieces; the link keeps itself checked with heartbeats while
// it is quiet, notices when it is lost and reconnects by itself.
// Return values: 0 on success, -1 on failure.
class NALTO_API NetIf {
 public:
  enum XferState : std::int32_t { XFER_IDLE = 1, XFER_RECEIVING = 10, XFER_SENDING = 20 };

  NetIf();
  // Same, with the link's clock rules replaced (tests run them scaled).
  explicit NetIf(const nalto::NetTimings& timings);
  ~NetIf();
  NetIf(const NetIf&) = delete;
  NetIf& operator=(const NetIf&) = delete;

  // host: a name or a numeric IPv4/IPv6 address; port: the TCP port.
  std::int32_t Connect(const char* host, std::int32_t port);
  std::int32_t Disconnect();
  // Drops a connected link; the link reconnects by itself, after a longer
  // first wait when delayReconnect is set. Changes nothing when the link is
  // not connected.
  std::int32_t ForceDisconnect(bool delayReconnect);
  // 0 not connected, 1 connected, 2 lost.
  std::int32_t GetConnState();
  // One message of one or two pieces; -1 unless connected.
  std::int32_t SendMessageA(unsigned char* message, std::uint32_t length);
  std::int32_t SendMessageA(unsigned char* message, std::uint32_t length, unsigned char* data,
                            std::uint32_t dataLength);
  // The next message: its first piece into buffer (*length in: capacity,
  // out: bytes received, 0 on failure), the second into data. A message that
  // does not fit fails and is discarded whole.
  std::int32_t ReceiveMessage(unsigned char* buffer, std::uint32_t* length);
  std::int32_t ReceiveMessage(unsigned char* buffer, std::uint32_t* length, unsigned char* data,
                              std::uint32_t* dataLength);
  // Exchange lock: keeps a request and its reply together.
  void Lock();
  void Unlock();
  // XFER_RECEIVING with the bytes received so far and the receive capacity,
  // else XFER_SENDING (after the first send) with the bytes sent and the
  // last message's size, else XFER_IDLE with zeros.
  void GetXferStatus(XferState* state, std::uint32_t* count, std::uint32_t* size);

 private:
  nalto::NetCom* m_pCom;
};
