/*
 * Owns one BtCom serial link and forwards each call to it, answering with a failure while there is
 * none. Both forms of open end in the device path one, which replaces the link object, and close
 * destroys it.
 */
#include "NaltoBt.h"

#include <new>

#include "BtCom.h"
#include "TraceOut.h"

namespace nalto {

NaltoBt::NaltoBt(const SerialTimings& timings) : m_Timings(timings) {}

NaltoBt::~NaltoBt() { close(); }

std::int32_t NaltoBt::open(int portNumber) { return open(SerialPortPath(portNumber)); }

std::int32_t NaltoBt::open(const std::string& devicePath) {
  // An earlier link is closed first, so its port is released before the new one is opened, even if
  // both are the same device.
  close();
  m_pCom.reset(new (std::nothrow) BtCom(m_Timings));
  if (!m_pCom) return -1;
  return m_pCom->OpenPort(devicePath, 115200) ? 0 : -1;
}

void NaltoBt::close() {
  if (!m_pCom) return;
  m_pCom->ClosePort();
  m_pCom.reset();
}

void NaltoBt::Abort() {
  if (m_pCom) m_pCom->ClosePort();
}

std::int32_t NaltoBt::ForceDisconnect(bool delayReconnect) {
  return m_pCom ? m_pCom->ForceDisconnect(delayReconnect) : -1;
}

std::int32_t NaltoBt::GetConnState() const { return m_pCom ? m_pCom->GetConnState() : 2; }

std::int32_t NaltoBt::send(const std::uint8_t* first, std::uint32_t firstLength, const std::uint8_t* second,
                           std::uint32_t secondLength) {
  return m_pCom ? m_pCom->SendMsg(first, firstLength, second, secondLength) : -1;
}

std::int32_t NaltoBt::receive(std::uint8_t* first, std::uint32_t* firstLength, std::uint8_t* second,
                              std::uint32_t* secondLength) {
  // Without a link only the first length is zeroed; the second is left as the caller set it.
  if (!m_pCom) {
    if (firstLength) *firstLength = 0;
    return -1;
  }
  return m_pCom->GetMsg(first, firstLength, second, secondLength);
}

void NaltoBt::Lock() {
  if (!m_pCom || !m_pCom->Lock()) DebugOut("Error: BtCom::Lock() Failed\n");
}

void NaltoBt::Unlock() {
  if (m_pCom) m_pCom->Unlock();
}

}  // namespace nalto
