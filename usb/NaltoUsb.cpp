/*
 * Ties one link object to one attached instrument. connect() lists the devices of the available
 * drivers, chooses one, opens a wire of its kind and then starts the connection monitor;
 * disconnect() takes these down in the reverse order. Messages run under the link's lock: a
 * successful sendMessage keeps it held, and receiveMessage, discardMessage or endExchange gives it
 * back, while exchangeMessage covers both halves itself. The wire pointer and the device path have
 * mutexes of their own, so a cancel can reach the wire while another thread holds the lock.
 */
#include "naltousb/NaltoUsb.h"

#include <cstdlib>
#include <cstring>

#include "NaltoUsbImpl.h"
#include "NaltoWinUsb.h"
#include "NaltoWire32.h"
#include "NaltoWire64.h"
#include "TraceOut.h"
#include "LibUsbDeviceAccess.h"
#include "UsbPlatform.h"

#ifndef NALTO_VERSION_MAJOR
#define NALTO_VERSION_MAJOR 0
#define NALTO_VERSION_MINOR 0
#define NALTO_VERSION_PATCH 0
#endif

using nalto::DebugOut;
using nalto::NaltoWireIf;
using nalto::TraceOut;

namespace nalto {

// The order matters to connect(), which takes the first match or else the front entry. With one
// bulk-pipe and one generic device the types are 1, 201: asking for 201 takes the second, asking
// for 7 falls back to the first.
std::vector<UsbDeviceEntry> EnumerateUsbDevices(const UsbBackends& b) {
  std::vector<UsbDeviceEntry> entries;
  if (b.control)
    for (auto& p : NaltoWire32::Enumerate(*b.control, b.settings.controlDevicePrefix))
      entries.push_back({1, kWireControlCode, p});
  for (auto& p :
       NaltoWire64::Enumerate(b.settings.bulkPipeRoot, b.settings.deviceTableName, b.timings.tableLockWait))
    entries.push_back({1, kWireBulkPipe, p});
  if (b.generic)
    for (auto& p : b.generic->Enumerate()) entries.push_back({201, kWireGeneric, p});
  return entries;
}

}  // namespace nalto

// The backends are a snapshot: a later SetDeviceIds installs a new set and leaves this link on the
// old one. They are declared first in Impl, so the monitor and the delay can be initialized from
// their timings.
NaltoUsb::Impl::Impl(std::int32_t type)
    : backends(nalto::UsbPlatform::Current()),
      conn(std::make_unique<nalto::UsbConn>(backends->timings)),
      reconnectDelay(backends->timings.reconnectDelay),
      commType(type) {
  conn->SetReconnectDelay(reconnectDelay.load());
}

// Hands out a shared copy, so a wire in use by the caller stays alive even if DisconnectPartial
// drops it meanwhile.
std::shared_ptr<NaltoWireIf> NaltoUsb::Impl::Wire() {
  std::lock_guard<std::mutex> g(wireMutex);
  return wire;
}

void NaltoUsb::Impl::SetWire(std::shared_ptr<NaltoWireIf> w) {
  std::lock_guard<std::mutex> g(wireMutex);
  wire = std::move(w);
}

// Does not take the link's lock, because the transfer to be cut short usually runs in a thread
// that holds it.
void NaltoUsb::Impl::CancelWire() {
  if (auto w = Wire()) w->cancel();
}

// Tries the bulk-pipe driver first even for a control-code device, and falls back to the
// control-code driver. *kind and *out change only on success; an unknown kind gives -1.
std::int32_t NaltoUsb::Impl::OpenWire(int* kind, const std::string& path, std::shared_ptr<NaltoWireIf>* out) {
  const nalto::UsbBackends& b = *backends;
  std::int32_t r = -1;
  if (*kind == nalto::kWireControlCode || *kind == nalto::kWireBulkPipe) {
    auto w64 =
        std::make_shared<nalto::NaltoWire64>(b.settings.bulkPipeRoot, b.settings.deviceTableName, b.timings);
    r = w64->connect(path);
    if (r == 0) {
      *kind = nalto::kWireBulkPipe;
      *out = w64;
      return 0;
    }
    // A device listed as bulk-pipe has no second driver to try, so its own error goes back.
    if (*kind == nalto::kWireBulkPipe) return r;
    DebugOut("Trying old-style driver\n");
    auto w32 = std::make_shared<nalto::NaltoWire32>(b.control, b.settings.controlDevicePrefix, b.timings);
    r = w32->connect(path);
    if (r == 0) {
      *kind = nalto::kWireControlCode;
      *out = w32;
    }
    return r;
  }
  if (*kind == nalto::kWireGeneric) {
    auto w = std::make_shared<nalto::NaltoWinUsb>(b.generic, b.timings);
    r = w->connect(path);
    if (r == 0) *out = w;
    return r;
  }
  return -1;
}

// The path is copied out first so that pathMutex is not held while the device opens. On failure
// the previous wire pointer stays in place, and the caller gets the error of the attempt.
std::int32_t NaltoUsb::Impl::Reconnect() {
  auto g = HoldWire(lock);
  std::string path;
  {
    std::lock_guard<std::mutex> pg(pathMutex);
    path = devicePath;
  }
  int kind = wireKind;
  std::shared_ptr<NaltoWireIf> w;
  std::int32_t r = OpenWire(&kind, path, &w);
  if (r == 0) {
    TraceOut("UsbConn::reconnect(): m_wire->connect() Success\n");
    SetWire(std::move(w));
  } else {
    TraceOut("UsbConn::reconnect(): m_wire->connect() Failed (%d)\n", r);
  }
  return r;
}

// The pointer is taken out under the mutex but closed outside it, so Wire() and CancelWire() in
// other threads do not wait for the close.
void NaltoUsb::Impl::DisconnectPartial() {
  std::shared_ptr<NaltoWireIf> w;
  {
    std::lock_guard<std::mutex> g(wireMutex);
    w.swap(wire);
  }
  if (w) w->disconnect();
}

NaltoUsb::NaltoUsb() : NaltoUsb(1) {}

NaltoUsb::NaltoUsb(std::int32_t commType) : m_pImpl(new Impl(commType)) {}

// The monitor started by connect() holds a pointer to this object, so it must be stopped before
// the state is deleted.
NaltoUsb::~NaltoUsb() {
  disconnect();
  delete m_pImpl;
}

// Stores the wish for connect() to read: a null path means no particular device, and a longer path
// is cut to 260 characters.
std::int32_t NaltoUsb::connect(std::int32_t commType, const char* devicePath) {
  m_pImpl->commType.store(commType);
  {
    std::lock_guard<std::mutex> g(m_pImpl->pathMutex);
    m_pImpl->devicePath = devicePath ? std::string(devicePath).substr(0, 260) : std::string();
  }
  return connect();
}

std::int32_t NaltoUsb::connect() {
  Impl& d = *m_pImpl;
  // The device the application asked for survives the disconnect that
  // clears the path of the previous link.
  std::string wanted;
  {
    std::lock_guard<std::mutex> g(d.pathMutex);
    wanted = d.devicePath;
  }
  // disconnect() acquires and releases the lock itself, so it comes before the hold taken here.
  disconnect();
  auto g = HoldWire(d.lock);
  std::vector<nalto::UsbDeviceEntry> entries = nalto::EnumerateUsbDevices(*d.backends);
  const nalto::UsbDeviceEntry* chosen = nullptr;
  if (!wanted.empty())
    for (auto& e : entries)
      if (e.path == wanted) {
        chosen = &e;
        break;
      }
  // Without the wanted path, the first device of the requested type is taken, then any device at
  // all. With "usb:1-2" unplugged and type 201 requested, another generic device is chosen before
  // the front entry.
  if (!chosen)
    for (auto& e : entries)
      if (e.commType == d.commType.load()) {
        chosen = &e;
        break;
      }
  if (!chosen && !entries.empty()) chosen = &entries.front();
  if (!chosen) return -11;
  // Stored before the open, so GetCommType() tells the type of the chosen device even if opening
  // it fails.
  d.commType.store(chosen->commType);
  int kind = chosen->wireKind;
  std::shared_ptr<NaltoWireIf> w;
  std::int32_t r = d.OpenWire(&kind, chosen->path, &w);
  std::lock_guard<std::mutex> pg(d.pathMutex);
  if (r != 0) {
    // Forgetting the path means that a following connect() without arguments chooses by type
    // alone.
    d.devicePath.clear();
    return r;
  }
  d.wireKind = kind;
  // Asks the wire for its path, since a generic wire may have opened another device than the one
  // named. This must precede the move of w.
  d.devicePath = w->devicePath();
  d.SetWire(std::move(w));
  d.conn->SetReconnectDelay(d.reconnectDelay.load());
  // Comes last, when the wire, its kind and its path are all stored.
  d.conn->Start(this, d.autoReconnect.load());
  return 0;
}

std::int32_t NaltoUsb::disconnect() {
  Impl& d = *m_pImpl;
  // The monitor's threads end first, without the link's lock: any transfer
  // they (or anyone) wait in is cut short.
  d.conn->Stop();
  d.CancelWire();
  // A holder whose transfers were cancelled gives the lock back at once; one
  // that abandoned its exchange loses it.
  d.lock.AcquireWithin(d.backends->timings.lockTrace);
  // The wire is dropped before the lock goes back, so a sender that was waiting finds no wire and
  // returns -1.
  d.DisconnectPartial();
  {
    std::lock_guard<std::mutex> g(d.pathMutex);
    d.devicePath.clear();
  }
  d.lock.Release();
  return 0;
}

std::int32_t NaltoUsb::sendMessage(const void* message, std::int32_t length) {
  return sendMessage(nullptr, 0, message, length);
}

// Returns with the lock still held on success, so that the reply belongs to this sender; on an
// error the lock is not kept. Waits up to 2000 for the lock.
std::int32_t NaltoUsb::sendMessage(const void* head, std::int32_t headLength, const void* data,
                                   std::int32_t dataLength) {
  Impl& d = *m_pImpl;
  if (headLength < 0 || dataLength < 0) return -1;
  if (!d.lock.Acquire(nullptr, 2000)) {
    DebugOut("Error: NaltoUsb::Lock() Failed\n");
    return -1;
  }
  auto w = d.Wire();
  if (!w) {
    d.lock.Release();
    return -1;
  }
  // With a head length of 0 the head pointer is not used, which lets the two-argument overload
  // pass null.
  std::int32_t r =
      headLength ? w->send(static_cast<const std::uint8_t*>(head), static_cast<std::uint32_t>(headLength),
                           static_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(dataLength))
                 : w->send(static_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(dataLength));
  if (r < 0) {
    d.conn->TagSuspect();
    d.lock.Release();
  }
  return r;
}

std::int32_t NaltoUsb::receiveMessage(void* buffer, std::int32_t size) {
  return receiveMessage(nullptr, 0, buffer, size);
}

// No capacity is given here, so the head buffer must have room for kMaxHead bytes.
std::int32_t NaltoUsb::receiveMessage(void* head, void* buffer, std::int32_t size) {
  return receiveMessage(head, static_cast<std::int32_t>(nalto::ControlPacket::kMaxHead), buffer, size);
}

// Ends the hold begun by sendMessage on every path, bad arguments included. The buffer may be null
// only when size is 0; a null head or a negative capacity counts as no room for a head.
std::int32_t NaltoUsb::receiveMessage(void* head, std::int32_t headCapacity, void* buffer,
                                      std::int32_t size) {
  Impl& d = *m_pImpl;
  std::int32_t r = -1;
  auto w = d.Wire();
  if (w && size >= 0 && (size == 0 || buffer)) {
    r = w->receive(static_cast<std::uint8_t*>(head),
                   head ? static_cast<std::uint32_t>(std::max(headCapacity, 0)) : 0,
                   static_cast<std::uint8_t*>(buffer), static_cast<std::uint32_t>(size));
    if (r < 0) d.conn->TagSuspect();
  }
  d.lock.Release();
  return r;
}

// One hold spans the request and its reply, so no other thread's message can come between them.
std::int32_t NaltoUsb::exchangeMessage(const void* message, std::int32_t length, void* reply,
                                       std::int32_t size) {
  Impl& d = *m_pImpl;
  if (length < 0 || size < 0) return -1;
  auto g = HoldWire(d.lock);
  auto w = d.Wire();
  if (!w) return -1;
  std::int32_t r = w->exchange(static_cast<const std::uint8_t*>(message), static_cast<std::uint32_t>(length),
                               static_cast<std::uint8_t*>(reply), static_cast<std::uint32_t>(size));
  if (r < 0) d.conn->TagSuspect();
  return r;
}

// Gives up the reply of an earlier send and releases the lock; without a wire the result is 0.
std::int32_t NaltoUsb::discardMessage() {
  Impl& d = *m_pImpl;
  std::int32_t r = 0;
  if (auto w = d.Wire()) r = w->discardPending();
  d.lock.Release();
  return r;
}

void NaltoUsb::endExchange() {
  Impl& d = *m_pImpl;
  if (auto w = d.Wire()) w->discardPending();
  d.lock.Release();
}

std::int32_t NaltoUsb::GetConnState() { return m_pImpl->conn ? m_pImpl->conn->GetState() : 0; }

std::int32_t NaltoUsb::GetCommType() { return m_pImpl->commType.load(); }

// Returns a pointer into a copy that the next call overwrites, so callers should copy the text if
// they keep it.
const char* NaltoUsb::GetDevicePath() {
  std::lock_guard<std::mutex> g(m_pImpl->pathMutex);
  m_pImpl->devicePathOut = m_pImpl->devicePath;
  return m_pImpl->devicePathOut.c_str();
}

// Returns true only if a device was found. The array then belongs to the caller, who frees it with
// NaltoUsbFreeDevices.
bool NaltoUsb::GetConnectedDevices(int* count, void** devices) {
  std::vector<nalto::UsbDeviceEntry> entries = nalto::EnumerateUsbDevices(*nalto::UsbPlatform::Current());
  if (count) *count = static_cast<int>(entries.size());
  if (devices) *devices = nullptr;
  if (entries.empty()) return false;
  if (devices) {
    auto* recs = static_cast<NaltoUsbDeviceRec*>(std::calloc(entries.size(), sizeof(NaltoUsbDeviceRec)));
    if (!recs) {
      if (count) *count = 0;
      return false;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      recs[i].commType = entries[i].commType;
      // calloc has zeroed the record, so copying at most size - 1 characters leaves a terminator
      // even when a long path is cut.
      std::strncpy(recs[i].path, entries[i].path.c_str(), sizeof recs[i].path - 1);
    }
    *devices = recs;
  }
  return true;
}

// The flag is kept for the next connect() as well as passed to the monitor of the present link.
void NaltoUsb::EnableAutoReconnect() {
  m_pImpl->autoReconnect.store(true);
  m_pImpl->conn->SetAutoReconnect(true);
}

void NaltoUsb::DisableAutoReconnect() {
  m_pImpl->autoReconnect.store(false);
  m_pImpl->conn->SetAutoReconnect(false);
}

void NaltoUsb::SetDelayReconnectTime(std::uint32_t ms) {
  m_pImpl->reconnectDelay.store(ms);
  m_pImpl->conn->SetReconnectDelay(ms);
}

bool NaltoUsb::setTestMode(bool on) {
  auto g = HoldWire(m_pImpl->lock);
  auto w = m_pImpl->Wire();
  return w ? w->setTestMode(on) : false;
}

std::int32_t NaltoUsb::getVersion(deviceID2* version) {
  auto g = HoldWire(m_pImpl->lock);
  auto w = m_pImpl->Wire();
  return w ? w->getVersion(version) : -1;
}

// Changes a copy, because existing links share the current set. Links built afterwards use the new
// IDs.
void NaltoUsb::SetDeviceIds(std::uint16_t vendorId, std::uint16_t productId) {
  auto backends = std::make_shared<nalto::UsbBackends>(*nalto::UsbPlatform::Current());
  backends->settings.vendorId = vendorId;
  backends->settings.productId = productId;
  // The real generic driver looks with the new IDs; another one installed
  // (a simulated bus) keeps its own devices.
  if (dynamic_cast<nalto::LibUsbDeviceAccess*>(backends->generic.get())) {
    backends->generic = std::make_shared<nalto::LibUsbDeviceAccess>(backends->settings);
  }
  nalto::UsbPlatform::Install(backends);
}

void NaltoUsb::GetDeviceIds(std::uint16_t* vendorId, std::uint16_t* productId) {
  const auto backends = nalto::UsbPlatform::Current();
  if (vendorId) *vendorId = backends->settings.vendorId;
  if (productId) *productId = backends->settings.productId;
}

// Packs one byte each for minor and patch: 2.5.1 gives 0x020501. Both must stay below 256 or they
// spill into the next field.
std::uint32_t NaltoUsb::GetLibraryVersion() {
  return (NALTO_VERSION_MAJOR << 16) | (NALTO_VERSION_MINOR << 8) | NALTO_VERSION_PATCH;
}

// The records come from calloc, so they must be released with free and not delete.
extern "C" void NaltoUsbFreeDevices(void* devices) { std::free(devices); }
