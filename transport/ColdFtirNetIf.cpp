/*
 * Carries whole messages to the instrument over a NetIf network link. SetDeviceParam stores the
 * address, Open creates the link object and connects, and the reads and writes pass through to it.
 * m_nConnState caches the link's state: IsOpen reads only the cache, while GetConnState and failed
 * transfers renew it through Refresh. Lock takes the base exchange lock and then the link's own,
 * and Close relies on the first to wait until a running exchange has left the link object.
 */
#include "ColdFtirNetIf.h"

#include <new>

#include "NetAddress.h"
#include <nalto/NetIf.h>
#include "TraceOut.h"

namespace nalto {

ColdFtirNetIf::ColdFtirNetIf(const NetTimings& timings) : m_Timings(timings) {}

ColdFtirNetIf::~ColdFtirNetIf() = default;

void ColdFtirNetIf::SetDeviceParam(const void* param) {
  // Only stored here; a link that is already up keeps its address until the next Open.
  m_szHost = Utf16ToUtf8(static_cast<const char16_t*>(param));
}

std::int32_t ColdFtirNetIf::Open() {
  // The link object outlives a failed Open, so a retry uses it again; only Close destroys it.
  if (!m_pNetIf) {
    std::lock_guard<std::mutex> g(m_IfLock);
    m_pNetIf.reset(new (std::nothrow) NetIf(m_Timings));
  }
  std::string host;
  int port = kNetDefaultPort;
  // "box:9000" connects to host box at port 9000, plain "box" at the default port. An empty
  // address fails without a trace line.
  if (!m_pNetIf || m_szHost.empty() || !SplitHostPort(m_szHost, kNetDefaultPort, &host, &port)) {
    if (!m_szHost.empty()) TraceOut("Error: ColdIf::Open(): bad address '%s'\n", m_szHost.c_str());
    m_nConnState = CONN_NONE;
    return -1;
  }
  if (m_pNetIf->Connect(host.c_str(), port) != 0) {
    m_nConnState = CONN_NONE;
    return -1;
  }
  m_nConnState = CONN_GOOD;
  return 0;
}

std::int32_t ColdFtirNetIf::Close() {
  if (m_pNetIf) {
    TraceOut("ColdIf::Close()\n");
    // Disconnecting first fails a running exchange at once; the exchange
    // lock then waits for its caller to leave the link object.
    m_pNetIf->Disconnect();
    FtirDeviceIf::Lock();
    {
      std::lock_guard<std::mutex> g(m_IfLock);
      m_pNetIf.reset();
      // The link's lock went with the link object, so an Unlock still to come must release the
      // base lock only.
      m_nNetLockDepth = 0;
    }
    FtirDeviceIf::Unlock();
    m_nConnState = CONN_NONE;
  }
  return 0;
}

void ColdFtirNetIf::AbortTransfers() {
  if (m_pNetIf) m_pNetIf->Disconnect();
}

// A link that came back by itself shows here only after GetConnState has refreshed the cache.
bool ColdFtirNetIf::IsOpen() { return m_nConnState.load() == CONN_GOOD; }

std::int32_t ColdFtirNetIf::GetConnState() {
  Refresh();
  return m_nConnState.load();
}

// m_IfLock keeps Close from destroying the link object during the query. Without a link object the
// state becomes CONN_LOST, not CONN_NONE.
void ColdFtirNetIf::Refresh() {
  std::lock_guard<std::mutex> g(m_IfLock);
  m_nConnState = m_pNetIf ? m_pNetIf->GetConnState() : CONN_LOST;
}

void ColdFtirNetIf::ForceDisconnect(bool flag) {
  if (!m_pNetIf) return;
  TraceOut("ColdIf::ForceDisconnect()\n");
  m_pNetIf->ForceDisconnect(flag);
  m_nConnState = CONN_NONE;
}

std::int32_t ColdFtirNetIf::Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) {
  if (received) *received = 0;
  if (!IsOpen() || !buffer || !received) return -1;
  std::uint32_t length = size;
  std::int32_t r = m_pNetIf->ReceiveMessage(buffer, &length);
  if (r != 0) {
    TraceOut("Warning: NetIf call to ReceiveMessage() failed\n");
    Refresh();
    return r;
  }
  *received = length;
  return 0;
}

std::int32_t ColdFtirNetIf::ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) {
  if (received) *received = 0;
  if (!IsOpen() || !buffer || !received) return -1;
  std::uint32_t length = capacity;
  std::int32_t r = m_pNetIf->ReceiveMessage(buffer, &length);
  *received = length;
  if (r != 0) Refresh();
  return r;
}

std::int32_t ColdFtirNetIf::Write(const std::uint8_t* head, std::uint32_t headLength,
                                  const std::uint8_t* data, std::uint32_t dataLength) {
  if (!IsOpen()) return -1;
  std::int32_t r = m_pNetIf->SendMessageA(const_cast<std::uint8_t*>(head), headLength,
                                          const_cast<std::uint8_t*>(data), dataLength);
  if (r != 0) Refresh();
  return r;
}

std::int32_t ColdFtirNetIf::Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* written) {
  if (written) *written = 0;
  if (!IsOpen()) return -1;
  std::int32_t r = m_pNetIf->SendMessageA(const_cast<std::uint8_t*>(buffer), length);
  if (r != 0) {
    Refresh();
    return r;
  }
  if (written) *written = length;
  return 0;
}

// The depth counts the link locks really taken: a Lock made before the link existed must not lead
// to a release of the link's lock later.
void ColdFtirNetIf::Lock() {
  FtirDeviceIf::Lock();
  if (m_pNetIf) {
    m_pNetIf->Lock();
    ++m_nNetLockDepth;
  }
}

void ColdFtirNetIf::Unlock() {
  // Released in the reverse order of Lock. The depth is changed while the exchange lock is still
  // held, which is what guards it.
  if (m_pNetIf && m_nNetLockDepth > 0) {
    --m_nNetLockDepth;
    m_pNetIf->Unlock();
  }
  FtirDeviceIf::Unlock();
}

void ColdFtirNetIf::GetCommStats(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c) {
  if (!m_pNetIf) {
    FtirDeviceIf::GetCommStats(a, b, c);
    return;
  }
  NetIf::XferState s = NetIf::XFER_IDLE;
  m_pNetIf->GetXferStatus(&s, b, c);
  if (a) *a = static_cast<std::uint32_t>(s);
}

}  // namespace nalto
