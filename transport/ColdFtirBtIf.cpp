/*
 * Carries instrument messages over a serial port by forwarding calls to a NaltoBt link that Open
 * creates and Close destroys. m_nConnState holds a copy of the link's state: IsOpen tests only
 * that copy, and a failed transfer refreshes it from the link. Open must succeed before a transfer
 * is accepted.
 */
#include "ColdFtirBtIf.h"

#include <cstring>
#include <new>

#include "BtCom.h"
#include "NaltoBt.h"
#include "TraceOut.h"

namespace nalto {

ColdFtirBtIf::ColdFtirBtIf(const SerialTimings& timings) : m_Timings(timings) {}

ColdFtirBtIf::~ColdFtirBtIf() = default;

void ColdFtirBtIf::SetDeviceParam(const void* param) {
  const auto* bytes = static_cast<const unsigned char*>(param);
  // Read as a little-endian number, '/' (0x2F) followed by at least 0x20 is 0x202F = 8239 or more,
  // so port 47 (bytes 2F 00 00 00) is still taken as a number.
  if (bytes && bytes[0] == '/' && bytes[1] >= 0x20 && bytes[1] < 0x7F) {
    const char* text = static_cast<const char*>(param);
    m_szPath.assign(text, strnlen(text, 4096));
    m_nDeviceParam = 0;
    return;
  }
  // A null parameter selects port 0. The copy avoids reading through a pointer that may not be
  // aligned.
  std::uint32_t port = 0;
  if (bytes) std::memcpy(&port, bytes, sizeof port);
  m_nDeviceParam = port;
  m_szPath.clear();
}

void ColdFtirBtIf::SetDevicePath(const std::string& path) { m_szPath = path; }

std::string ColdFtirBtIf::DevicePath() const {
  return m_szPath.empty() ? SerialPortPath(static_cast<int>(m_nDeviceParam)) : m_szPath;
}

std::int32_t ColdFtirBtIf::Open() {
  Close();
  {
    std::lock_guard<std::mutex> g(m_IfLock);
    m_pBt.reset(new (std::nothrow) NaltoBt(m_Timings));
  }
  // After a failed open the link object stays until the next Open or Close, but CONN_NONE keeps
  // transfers away from it.
  if (!m_pBt || m_pBt->open(DevicePath()) != 0) {
    m_nConnState = CONN_NONE;
    return -1;
  }
  m_nConnState = CONN_GOOD;
  return 0;
}

std::int32_t ColdFtirBtIf::Close() {
  if (m_pBt) {
    // Closing the port fails a running exchange at once; the exchange lock
    // then waits for its caller to leave the link object.
    m_pBt->Abort();
    // The base lock is named explicitly because this class's own Lock would also lock the link
    // about to be destroyed.
    FtirDeviceIf::Lock();
    {
      std::lock_guard<std::mutex> g(m_IfLock);
      m_pBt.reset();
      // With the depth at zero, an Unlock still owed from before Close does not unlock a link
      // opened later.
      m_nBtLockDepth = 0;
    }
    FtirDeviceIf::Unlock();
  }
  m_nConnState = CONN_NONE;
  return 0;
}

void ColdFtirBtIf::AbortTransfers() {
  if (m_pBt) m_pBt->Abort();
}

bool ColdFtirBtIf::IsOpen() { return m_nConnState.load() == CONN_GOOD; }

void ColdFtirBtIf::Refresh() {
  // m_IfLock keeps Open and Close from replacing the link while its state is read.
  std::lock_guard<std::mutex> g(m_IfLock);
  m_nConnState = m_pBt ? m_pBt->GetConnState() : CONN_NONE;
}

std::int32_t ColdFtirBtIf::GetConnState() {
  Refresh();
  return m_nConnState.load();
}

void ColdFtirBtIf::ForceDisconnect(bool flag) {
  if (!m_pBt) return;
  TraceOut("ColdIf::ForceDisconnect()\n");
  m_pBt->ForceDisconnect(flag);
  m_nConnState = CONN_NONE;
}

std::int32_t ColdFtirBtIf::Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) {
  if (received) *received = 0;
  if (!IsOpen() || !buffer || !received) return -1;
  std::uint32_t length = size;
  std::int32_t r = m_pBt->receive(buffer, &length, nullptr, nullptr);
  if (r != 0) {
    TraceOut("Warning: BtIf call to ReceiveMessage() failed\n");
    Refresh();
    return r;
  }
  *received = length;
  return 0;
}

std::int32_t ColdFtirBtIf::ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) {
  if (received) *received = 0;
  if (!IsOpen() || !buffer || !received) return -1;
  // The length goes in as the capacity and comes back as the received size. Unlike Read, this
  // method stores it even when receive fails.
  std::uint32_t length = capacity;
  std::int32_t r = m_pBt->receive(buffer, &length, nullptr, nullptr);
  *received = length;
  if (r != 0) Refresh();
  return r;
}

std::int32_t ColdFtirBtIf::Write(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                                 std::uint32_t dataLength) {
  if (!IsOpen()) return -1;
  std::int32_t r = m_pBt->send(head, headLength, data, dataLength);
  // The refresh lets IsOpen turn false once the link reports a loss; if the state is still good,
  // later writes go on.
  if (r != 0) Refresh();
  return r;
}

std::int32_t ColdFtirBtIf::Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* written) {
  if (written) *written = 0;
  if (!IsOpen()) return -1;
  std::int32_t r = m_pBt->send(buffer, length, nullptr, 0);
  if (r != 0) {
    Refresh();
    return r;
  }
  if (written) *written = length;
  return 0;
}

void ColdFtirBtIf::Lock() {
  FtirDeviceIf::Lock();
  if (m_pBt) {
    m_pBt->Lock();
    ++m_nBtLockDepth;
  }
}

void ColdFtirBtIf::Unlock() {
  // Releases in the reverse order of Lock, so the depth changes while the base lock is still held.
  if (m_pBt && m_nBtLockDepth > 0) {
    --m_nBtLockDepth;
    m_pBt->Unlock();
  }
  FtirDeviceIf::Unlock();
}

}  // namespace nalto
