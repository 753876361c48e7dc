/*
 * Carries instrument messages over USB through a shared NaltoUsb object and keeps a process-wide
 * list of the open links. Open creates and connects the object, then publishes the link; Close
 * withdraws it and disconnects. Transfers take their own reference to the object first, so a Close
 * on another thread cannot destroy it under them. m_Lock guards the pointer and the path,
 * g_OpenLock the list.
 */
#include "ColdFtirDevice.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "TraceOut.h"
#include "UsbPlatform.h"
#include "naltousb/NaltoUsb.h"

namespace nalto {

namespace {
std::mutex g_OpenLock;
// Callers hold g_OpenLock. The function-local static is built on first use, so it does not depend
// on the initialization order of other files.
std::map<const ColdFtirDevice*, ColdFtirDevice::Candidate>& OpenMap() {
  static std::map<const ColdFtirDevice*, ColdFtirDevice::Candidate> open;
  return open;
}
}  // namespace

// Returns copies, so the result stays valid but may be out of date once the lock is released.
std::vector<ColdFtirDevice::Candidate> ColdFtirDevice::OpenLinks() {
  std::lock_guard<std::mutex> g(g_OpenLock);
  std::vector<Candidate> links;
  for (auto& [device, c] : OpenMap()) links.push_back(c);
  return links;
}

ColdFtirDevice::ColdFtirDevice(std::int32_t commType) : m_nCommType(commType) {}

ColdFtirDevice::~ColdFtirDevice() {
  Close();
  std::lock_guard<std::mutex> g(m_Lock);
  // Close returns early on a device that is not open, so the pointer is dropped here in any case.
  m_pUsb.reset();
}

std::shared_ptr<NaltoUsb> ColdFtirDevice::Usb() {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_pUsb;
}

void ColdFtirDevice::SetDeviceParam(const void* param) {
  std::lock_guard<std::mutex> g(m_Lock);
  const char* text = static_cast<const char*>(param);
  // A null parameter clears the path, and longer texts are cut to 260 characters. The new path
  // counts from the next Open.
  m_szDevicePath = text ? std::string(text).substr(0, 260) : std::string();
}

std::int32_t ColdFtirDevice::Open() {
  if (m_bOpen.load()) return 0;
  std::shared_ptr<NaltoUsb> usb;
  std::string path;
  {
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_pUsb)
      TraceOut("Warning: ColdFtirDevice::Open() was not connected, but m_pDev was non-null\n");
    else
      m_pUsb = std::make_shared<NaltoUsb>(m_nCommType.load());
    // Working on copies lets connect run without m_Lock, so calls that need the pointer do not
    // wait for it.
    usb = m_pUsb;
    path = m_szDevicePath;
  }
  if (m_nCommType.load() == 201)
    usb->SetDelayReconnectTime(UsbPlatform::Current()->timings.genericReconnectDelay);
  std::int32_t r = usb->connect(m_nCommType.load(), path.c_str());
  if (r != 0) {
    TraceOut("NaltoUsb.connect() failed with code %d (0x%08X)\n", r, static_cast<unsigned>(r));
    std::lock_guard<std::mutex> g(m_Lock);
    // Dropping the object makes the next Open start with a new one.
    m_pUsb.reset();
    m_bOpen.store(false);
    return -1;
  }
  // The type is read back from the connected link, and a later Open starts from this value instead
  // of the constructor's.
  m_nCommType.store(usb->GetCommType());
  m_bOpen.store(true);
  {
    std::lock_guard<std::mutex> g(g_OpenLock);
    OpenMap()[this] = Candidate{m_nCommType.load(), usb->GetDevicePath()};
  }
  // Enable and DisableAutoReconnect reach the link only while one exists, so the current setting
  // is applied to the new object here.
  if (m_bAutoReconnect.load())
    usb->EnableAutoReconnect();
  else
    usb->DisableAutoReconnect();
  return 0;
}

std::int32_t ColdFtirDevice::Close() {
  // The exchange lets just one of several simultaneous callers do the teardown; the others return
  // 0 at once.
  if (!m_bOpen.exchange(false)) return 0;
  {
    std::lock_guard<std::mutex> g(g_OpenLock);
    OpenMap().erase(this);
  }
  std::shared_ptr<NaltoUsb> usb;
  {
    std::lock_guard<std::mutex> g(m_Lock);
    // Once swapped out, the object is invisible to new calls, and disconnect runs without holding
    // m_Lock.
    usb.swap(m_pUsb);
  }
  if (usb) usb->disconnect();
  return 0;
}

bool ColdFtirDevice::IsOpen() { return m_bOpen.load(); }

std::int32_t ColdFtirDevice::GetConnState() {
  auto usb = Usb();
  // A missing link object is reported as CONN_LOST, not CONN_NONE.
  std::int32_t state = usb ? usb->GetConnState() : CONN_LOST;
  m_nConnState.store(state);
  return state;
}

void ColdFtirDevice::ForceDisconnect(bool) {
  if (!m_bOpen.load()) return;
  TraceOut("ColdFtirDevice::ForceDisconnect()\n");
  m_nConnState.store(CONN_NONE);
}

void ColdFtirDevice::EnableAutoReconnect() {
  FtirDeviceIf::EnableAutoReconnect();
  if (auto usb = Usb()) usb->EnableAutoReconnect();
}

void ColdFtirDevice::DisableAutoReconnect() {
  FtirDeviceIf::DisableAutoReconnect();
  if (auto usb = Usb()) usb->DisableAutoReconnect();
}

std::int32_t ColdFtirDevice::Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) {
  auto usb = Usb();
  // The link takes signed 32-bit lengths, so a size above 0x7FFFFFFF would turn negative in the
  // cast.
  if (!m_bOpen.load() || !usb || !buffer || size > 0x7FFFFFFFu) return -1;
  std::int32_t n = usb->receiveMessage(buffer, static_cast<std::int32_t>(size));
  if (n <= 0) return -1;
  if (received) *received = static_cast<std::uint32_t>(n);
  return 0;
}

std::int32_t ColdFtirDevice::ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) {
  auto usb = Usb();
  if (!m_bOpen.load() || !usb || !buffer) return -1;
  // The call without a buffer yields the size of the waiting message. With a size of 100 and a
  // capacity of 64, the message is discarded and -1 returned; with a capacity of 100, the second
  // call fetches it.
  std::int32_t n = usb->receiveMessage(nullptr, 0);
  if (n <= 0) {
    usb->discardMessage();
    return -1;
  }
  if (static_cast<std::uint32_t>(n) > capacity) {
    TraceOut("Error: ColdFtirDevice::ReadAll(): too much data\n");
    usb->discardMessage();
    return -1;
  }
  std::int32_t got = usb->receiveMessage(buffer, n);
  if (got <= 0) return -1;
  if (received) *received = static_cast<std::uint32_t>(got);
  return 0;
}

std::int32_t ColdFtirDevice::Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* written) {
  auto usb = Usb();
  if (!m_bOpen.load() || !usb || length > 0x7FFFFFFFu) return -1;
  if (usb->sendMessage(buffer, static_cast<std::int32_t>(length)) != 0) {
    TraceOut("Error: ColdFtirDevice::Write(2 args) Failed\n");
    return -1;
  }
  // There is no partial count: success reports the full length, and a failure leaves *written
  // untouched.
  if (written) *written = length;
  return 0;
}

std::int32_t ColdFtirDevice::Write(const std::uint8_t* head, std::uint32_t headLength,
                                   const std::uint8_t* data, std::uint32_t dataLength) {
  auto usb = Usb();
  if (!m_bOpen.load() || !usb || headLength > 0x7FFFFFFFu || dataLength > 0x7FFFFFFFu) return -1;
  if (usb->sendMessage(head, static_cast<std::int32_t>(headLength), data,
                       static_cast<std::int32_t>(dataLength)) != 0) {
    TraceOut("Error: ColdFtirDevice::Write(4 args) Failed\n");
    return -1;
  }
  return 0;
}

void ColdFtirDevice::Unlock() {
  // The exchange is ended while the base lock is still held, before another caller can enter.
  if (auto usb = Usb()) usb->endExchange();
  FtirDeviceIf::Unlock();
}

void ColdFtirDevice::AbortTransfers() {
  // Only the link is disconnected; m_bOpen and the list entry stay until Close.
  if (auto usb = Usb()) usb->disconnect();
}

bool ColdFtirDevice::GetConnectedDevices(std::vector<Candidate>* devices) {
  int count = 0;
  void* list = nullptr;
  bool found = NaltoUsb::GetConnectedDevices(&count, &list);
  auto* recs = static_cast<const NaltoUsbDeviceRec*>(list);
  for (int i = 0; i < count && recs; ++i) {
    std::int32_t type;
    std::memcpy(&type, &recs[i].commType, sizeof type);
    char path[sizeof recs[i].path];
    std::memcpy(path, recs[i].path, sizeof path);
    // Terminates the path even if the record's field is filled to its last byte.
    path[sizeof path - 1] = 0;
    // Results are appended to what the vector already holds; a null vector just asks whether
    // devices were found.
    if (devices) devices->push_back({type, path});
  }
  // The list is released only after the loop has copied what it needs from the records.
  NaltoUsbFreeDevices(list);
  return found;
}

std::string ColdFtirDevice::DevicePath() {
  auto usb = Usb();
  return usb && m_bOpen.load() ? std::string(usb->GetDevicePath()) : std::string();
}

}  // namespace nalto
