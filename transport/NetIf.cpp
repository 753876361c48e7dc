/*
 * Forwards each call to one NetCom object, which the NetIf creates and deletes. If its allocation
 * failed, the pointer is null and the calls still return: with -1, with a lost connection or with
 * an idle transfer status.
 */
#include <nalto/NetIf.h>

#include <new>

#include "NetCom.h"
#include "TraceOut.h"

// nothrow turns a failed allocation into a null pointer, which the other methods test before use.
NetIf::NetIf() : m_pCom(new (std::nothrow) nalto::NetCom()) {}

NetIf::NetIf(const nalto::NetTimings& timings) : m_pCom(new (std::nothrow) nalto::NetCom(timings)) {}

NetIf::~NetIf() { delete m_pCom; }

std::int32_t NetIf::Connect(const char* host, std::int32_t port) {
  return m_pCom ? m_pCom->Connect(host, port) : -1;
}

std::int32_t NetIf::Disconnect() { return m_pCom ? m_pCom->Disconnect() : -1; }

std::int32_t NetIf::ForceDisconnect(bool delayReconnect) {
  return m_pCom ? m_pCom->ForceDisconnect(delayReconnect) : -1;
}

// Without a NetCom the answer is 2, the value of NetCom::CONN_LOST.
std::int32_t NetIf::GetConnState() { return m_pCom ? m_pCom->GetConnState() : 2; }

std::int32_t NetIf::SendMessageA(unsigned char* message, std::uint32_t length) {
  return m_pCom ? m_pCom->SendMsg(message, length, nullptr, 0) : -1;
}

std::int32_t NetIf::SendMessageA(unsigned char* message, std::uint32_t length, unsigned char* data,
                                 std::uint32_t dataLength) {
  return m_pCom ? m_pCom->SendMsg(message, length, data, dataLength) : -1;
}

std::int32_t NetIf::ReceiveMessage(unsigned char* buffer, std::uint32_t* length) {
  if (!m_pCom) {
    if (length) *length = 0;
    return -1;
  }
  return m_pCom->GetMsg(buffer, length, nullptr, nullptr);
}

std::int32_t NetIf::ReceiveMessage(unsigned char* buffer, std::uint32_t* length, unsigned char* data,
                                   std::uint32_t* dataLength) {
  // This form needs both second arguments. A refused call zeroes the lengths it was given, so a
  // caller can't take an old capacity for received bytes.
  if (!m_pCom || !data || !dataLength) {
    if (length) *length = 0;
    if (dataLength) *dataLength = 0;
    return -1;
  }
  return m_pCom->GetMsg(buffer, length, data, dataLength);
}

void NetIf::Lock() {
  // Nothing is returned to the caller, so a failed lock shows in the trace.
  if (!m_pCom || !m_pCom->Lock()) nalto::DebugOut("Warning: NetCom::Lock() Failed\n");
}

void NetIf::Unlock() {
  if (m_pCom) m_pCom->Unlock();
}

void NetIf::GetXferStatus(XferState* state, std::uint32_t* count, std::uint32_t* size) {
  std::int32_t s = XFER_IDLE;
  std::uint32_t c = 0, z = 0;
  if (m_pCom) m_pCom->GetXferStatus(&s, &c, &z);
  if (state) *state = static_cast<XferState>(s);
  if (count) *count = c;
  if (size) *size = z;
}
