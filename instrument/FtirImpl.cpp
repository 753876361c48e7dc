/*
 * Runs an instrument session for the application: connects through the data manager, controls
 * collection, passes collection settings down and builds background and spectrum objects. Start
 * and stop calls post a message to the task queue, and the data task turns it into a request to
 * the data manager, whose notices come back through the same queue. New data goes from there
 * through DataTask and Deliver to the window or callback registered for its type. m_regLock guards
 * registrations, m_cacheLock the cached settings, and m_bCollecting decides whether queued data is
 * delivered or released. Connect has to succeed before continuous collection, since it creates the
 * data task.
 */
#include "FtirImpl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ColdDataCollector.h"
#include <nalto/DMsg.h>
#include "ChannelTable.h"
#include "DTask.h"
#include "UsbDeviceLister.h"
#include "DataCollector.h"
#include "DataManager.h"
#include "DataManagerMessages.h"
#include "DataRef.h"
#include "DataMsg.h"
#include <nalto/DataTypes.h>
#include "EmulatedDataCollector.h"
#include "FileCollectInfoStore.h"
#include "FilterChain.h"
#include "FilterTest.h"
#include <nalto/GenericData.h>
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "ReadAccess.h"
#include "DataAllocators.h"
#include <nalto/SBeam.h>
#include <nalto/ScanInfo.h>
#include <nalto/Spectrum.h>
#include "TraceOut.h"
#include "WriteAccess.h"

namespace nalto {

namespace {

// Data task messages from the API calls.
constexpr std::uint32_t DT_SINGLE_SCAN = 0xFF01;
constexpr std::uint32_t DT_START = 0xFF04;
constexpr std::uint32_t DT_STOP = 0xFF05;
constexpr std::uint32_t DT_RESTART = 0xFF06;

// Writes that go out with flag 0 ahead of a write with this flag belong to the same group, which
// the flagged write completes.
constexpr std::uint32_t kWriteCommit = 0x01;
// Running out of this time is no error: DataTask gets no message and waits again, so the value
// sets how often an idle task wakes.
constexpr std::int32_t kDataTaskWaitMs = 10000;

// The fields of a settings record and the keys they are stored under, in
// the order they are written: the last write of a record commits it.
template <class Record>
struct SettingsField {
  std::uint32_t key;
  // A pointer to member lets one loop serve the whole record, for reading and for writing. The
  // field has to be a 32-bit integer, as WriteValue and ReadValue move 4 bytes.
  std::int32_t Record::*member;
};
// SetIgramSettings, GetIgramSettings and SetCollectSettings loop over this table, so a field added
// here is carried by the three of them. The commit flag follows the position: a new last entry
// takes it over.
constexpr SettingsField<IgramSettings> kIgramFields[] = {
    {MKEY_GEN_RES, &IgramSettings::Res},
    {MKEY_GEN_PHASE_PTS, &IgramSettings::PhasePts},
    {MKEY_GEN_PAD_LEFT, &IgramSettings::LPad},
    {MKEY_GEN_PAD_RIGHT, &IgramSettings::RPad},
};
constexpr SettingsField<SBeamSettings> kSBeamFields[] = {
    {MKEY_SBEAM_APODIZATION, &SBeamSettings::Apod},
    {MKEY_SBEAM_ZERO_FILL, &SBeamSettings::ZeroFill},
    {MKEY_SBEAM_OFFSET_CORRECTION, &SBeamSettings::OffsetCorr},
    {MKEY_SBEAM_PHASE_TYPE, &SBeamSettings::PhaseType},
    {MKEY_SBEAM_PHASE_APODIZATION, &SBeamSettings::PhaseApod},
};

// The write flags of a table's entry: the last one commits.
template <class Field, std::size_t N>
constexpr std::uint32_t WriteFlags(const Field (&table)[N], const Field& entry) {
  // Compares addresses, not keys, so entry has to be a reference into the table; for a copy the
  // test would fail and no write would commit. In kIgramFields with its 4 entries, entries 0 to 2
  // give 0 and entry 3 gives kWriteCommit.
  return &entry == &table[N - 1] ? kWriteCommit : 0;
}

// The data manager's status notices the data task passes on to the
// application: its trace, the application's code, and whether the notice
// means no more data comes.
struct StatusNotice {
  std::uint32_t dmCode;
  const char* trace;
  std::uint32_t code;
  // When set, DataTask clears m_bCollecting. That lets StartContinuousData succeed again and makes
  // data still in the queue be released undelivered.
  bool endsCollection;
};
constexpr StatusNotice kStatusNotices[] = {
    {dm::DMN_STOPPED_COLLECTING, "*** DMN_STOPPED_COLLECTING\n", DMN_STOPPED_COLLECTING, true},
    {dm::DMN_SHUTDOWN_REQUEST, "*** DMN_SHUTDOWN_REQUEST\n", DMN_SHUTDOWN_REQUEST, false},
    {dm::DMN_SHUTDOWN_BAT_CRITICAL, "*** DMN_SHUTDOWN_BAT_CRITICAL\n", DMN_SHUTDOWN_BAT_CRITICAL, false},
    {dm::DMN_SPLTECH_CHANGED, "*** DMN_SPLTECH_CHANGED\n", DMN_SPLTECH_CHANGED, false},
    {dm::DMN_CONNECTION_LOST, "*** mKeplo: DMN_CONNECTION_LOST\n", DMN_CONNECTION_LOST, true},
    {dm::DMN_CONNECTION_REGAINED, "*** mKeplo: DMN_CONNECTION_REGAINED\n", DMN_CONNECTION_REGAINED, false},
};

// Returns null for a code that is not in the table; DataTask then traces the message and tells the
// application nothing.
const StatusNotice* FindStatusNotice(std::uint32_t dmCode) {
  for (const StatusNotice& n : kStatusNotices)
    if (n.dmCode == dmCode) return &n;
  return nullptr;
}

}  // namespace

// The settings object receives the address of m_nCommType, not its value, so it sees a later
// change of connection. The queue has to exist before it is handed to the data manager.
FtirImpl::FtirImpl() {
  m_pTaskQueue = std::make_unique<DQueue>(8);
  m_pDataManager = std::make_unique<DataManager>();
  if (m_pDataManager->Init() != 0) TraceOut("Error: FtirImpl(): DataManager could not be started\n");
  m_pDataManager->SetNotifyQueue(m_pTaskQueue.get());
  m_pSettings = std::make_unique<nalto::InstrumentSettings>(m_pDataManager.get(), &m_nCommType);
}

// The order matters: end the task that reads the queue, cut the data manager off from it, drain
// it, destroy the data manager, and free the queue last.
FtirImpl::~FtirImpl() {
  // The data task ends after the notice it is delivering: its exit message
  // goes ahead of the backlog, which is released below undelivered.
  if (m_pDataTask) {
    m_pTaskQueue->PostOpt(new DMsg(TASK_MSG_EXIT, 0, m_pTaskQueue.get(), m_pTaskQueue.get(), 0),
                          Q_POST_FRONT);
    m_pDataTask->Stop(nullptr);  // joins and deletes the DTask
    m_pDataTask = nullptr;
  }
  // No notice may reach the queue from here on; what is still in it holds
  // references that go back to the pools before the data manager empties
  // them.
  m_pDataManager->ClearDataNotifications(m_pTaskQueue.get(), 0xFFFFFFFFu);
  m_pDataManager->SetNotifyQueue(nullptr);
  std::uint8_t err = 0;
  while (auto* msg = static_cast<DMsg*>(m_pTaskQueue->Accept(&err))) {
    // The id is tested before the cast, which is valid for data messages. The object inside
    // carries a reference of its own, so it is released apart from the message.
    if (msg->m_nId == dm::DMN_NEW_DATA) {
      auto* dmsg = static_cast<DataMsg*>(msg);
      if (dmsg->m_pObject) dmsg->m_pObject->Release();
    }
    msg->Release();
  }
  m_pDataManager.reset();
  // The data manager's shutdown may still have posted notices without data.
  while (auto* msg = static_cast<DMsg*>(m_pTaskQueue->Accept(&err))) msg->Release();
  m_pTaskQueue.reset();
  std::lock_guard<std::mutex> g(m_regLock);
  m_Registrations.clear();
}

// ---------------------------------------------------------------- connection

std::int32_t FtirImpl::Connect(CommType type, const void* target) {
  // The channel's preparation hook, if there is one, runs ahead of the connect. A negative result
  // from the data manager ends the method early, with the requested type already stored but no
  // task started and no cache cleared.
  if (const ChannelEntry* channel = FindChannel(type); channel && channel->prepare) channel->prepare();
  std::int32_t r = m_pDataManager->Connect(type, const_cast<void*>(target));
  m_nCommType = type;
  if (r < 0) return r;
  // Only the firmware collector offers the servo and raw value methods.
  m_pColdCollector = dynamic_cast<nalto::ColdDataCollector*>(m_pDataManager->GetCollector(0));
  if (!m_pColdCollector)
    TraceOut("Did not get a [Classic|Cold]DataCollector -- servo methods are not valid\n");
  // Created by the first successful connect and kept for later ones, so the queue has a single
  // reader. Starting it ahead of Open means notices posted while opening already find that reader.
  if (!m_pDataTask) {
    m_pDataTask = new DTask(&FtirImpl::DataTaskEntry, this, "FtirImpl", 0);
    m_bTaskRunning = m_pDataTask->IsRunning();
  }
  ApplyEmulatedSample();
  r = m_pDataManager->Open();
  if (r == 0) {
    // The data manager may report another type than the one requested. StartNewCollect tests
    // m_nCommType for file playback, so the update has to come before that call.
    m_nCommType = m_pDataManager->GetCommType();
    // Another instrument may answer now: nothing read from the previous one
    // stays cached.
    m_pSettings->InvalidateOnDemand();
    StartNewCollect(DmCollect_Default);
  }
  // Done whatever Open returned, so temperatures, battery state and button counts of an earlier
  // session are not shown for this one.
  m_pSettings->ClearScanValues();
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_bIgramValid = m_bSBeamValid = m_bCoaddValid = false;
  return r;
}

// Unlike Connect, this keeps the cached settings and scan values and just begins a new collect.
std::int32_t FtirImpl::Reconnect() {
  std::int32_t r = m_pDataManager->Reconnect();
  if (r == 0) StartNewCollect(DmCollect_Default);
  return r;
}

std::int32_t FtirImpl::Disconnect() {
  DataCollector* c = m_pDataManager->GetCollector(0);
  return c ? c->Disconnect() : -1;
}

std::int32_t FtirImpl::ForceDisconnect(bool force) {
  if (DataCollector* c = m_pDataManager->GetCollector(0)) c->ForceDisconnect(force);
  m_pDataManager->SetCollecting(false);
  return 0;
}

void FtirImpl::GetCommStats(CommStats* stats) {
  if (!stats) return;
  DataCollector* c = m_pDataManager->GetCollector(0);
  stats->LossCount = c ? c->GetLossCount() : 0;
}

std::int32_t FtirImpl::RefreshDevices() {
  m_nDeviceCount.store(-1);
  return 0;
}

std::int32_t FtirImpl::GetNumConnectedDevices() {
  std::int32_t n = m_nDeviceCount.load();
  if (n < 0) {
    n = nalto::UsbDeviceLister::Count();
    m_nDeviceCount.store(n);
  }
  return n;
}

// -------------------------------------------------------------- notifications

void FtirImpl::RegisterDataNotifications(MsgNotifyNode& node, std::uint32_t types) {
  std::lock_guard<std::mutex> g(m_regLock);
  // types is a set of bits, and a set bit is registered as a type of its own under its bit value:
  // 0x05 writes the entries 0x01 and 0x04.
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    std::uint32_t b = 1u << bit;
    if (!(types & b)) continue;
    // A type registered again keeps the subtypes it had and gains the new ones.
    auto& r = m_Registrations[b];
    // This changes the caller's node, which comes back with the merged subtypes.
    node.dwSubTypes |= r.dwSubTypes;
    r = node;
    m_pDataManager->RegisterDataNotifications(m_pTaskQueue.get(), b, node.dwSubTypes);
  }
}

std::uint32_t FtirImpl::GetRegisteredSubTypes(std::uint32_t type) {
  std::lock_guard<std::mutex> g(m_regLock);
  auto it = m_Registrations.find(type);
  return it == m_Registrations.end() ? 0 : it->second.dwSubTypes;
}

// The map entry and the data manager's registration are removed under one lock, so another thread
// cannot register the same type between the two steps.
void FtirImpl::ClearDataNotifications(std::uint32_t types) {
  std::lock_guard<std::mutex> g(m_regLock);
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    std::uint32_t b = 1u << bit;
    if (!(types & b)) continue;
    m_Registrations.erase(b);
    m_pDataManager->ClearDataNotifications(m_pTaskQueue.get(), b);
  }
}

std::int32_t FtirImpl::ApplyNotificationChanges() {
  {
    std::lock_guard<std::mutex> g(m_regLock);
    std::uint32_t reqd = 0;
    TraceOut("Registered Data Types:\n");
    for (const auto& [type, r] : m_Registrations) {
      TraceOut("  Type 0x%08X: hWnd=0x%08X, msg=0x%08X, flags=0x%08X\n", type,
               static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(r.hWnd)), r.nMsg, r.dwSubTypes);
      reqd |= r.dwSubTypes;
    }
    TraceOut("  Reqd Types: 0x%08X\n", reqd);
  }
  return m_pDataManager->ApplyNotificationChanges();
}

std::uint32_t FtirImpl::GetAvailTypes() { return m_pDataManager->GetAvailTypes(); }

std::uint32_t FtirImpl::GetAvailSubTypes(std::uint32_t type) { return FilterChain::GetAvailSubTypes(type); }

// Window and callback replace each other: setting one clears the other, so SendStatus has at most
// one receiver.
void FtirImpl::RegisterStatusNotifications(HWND hWnd) {
  std::lock_guard<std::mutex> g(m_regLock);
  m_hStatusWnd = hWnd;
  m_pfnStatusCallback = nullptr;
}

void FtirImpl::RegisterStatusNotifications(StatusNotifyCallback callback) {
  std::lock_guard<std::mutex> g(m_regLock);
  m_hStatusWnd = nullptr;
  m_pfnStatusCallback = callback;
}

// The receiver is copied under the lock and called after the lock is released. A callback may
// therefore register a new receiver itself; with the non-recursive m_regLock still held, that
// would deadlock.
void FtirImpl::SendStatus(std::uint32_t code) {
  HWND wnd;
  StatusNotifyCallback cb;
  {
    std::lock_guard<std::mutex> g(m_regLock);
    wnd = m_hStatusWnd;
    cb = m_pfnStatusCallback;
  }
  if (wnd)
    wnd->PostMessage(code, 0, 0);
  else if (cb)
    cb(code, 0);
}

// ------------------------------------------------------------------ data task

std::uint32_t FtirImpl::DataTaskEntry(void* self) { return static_cast<FtirImpl*>(self)->DataTask(); }

void FtirImpl::PostToDataManager(std::uint32_t code) {
  m_pDataManager->PostMsg(new DMsg(code, 0, m_pTaskQueue.get(), nullptr, 0));
}

// Runs until the exit message. Other messages are released at the bottom of the loop, while an
// object inside a data message is a second reference, which is either passed to Deliver or
// released on the spot.
std::uint32_t FtirImpl::DataTask() {
  TraceOut("DataTask(): Starting\n");
  for (;;) {
    std::uint8_t err = 0;
    auto* msg = static_cast<DMsg*>(m_pTaskQueue->Pend(kDataTaskWaitMs, &err));
    if (!msg) continue;
    switch (msg->m_nId) {
      case TASK_MSG_EXIT:
        msg->Release();
        return 0;
      case dm::DMN_NEW_DATA: {
        auto* dmsg = static_cast<DataMsg*>(msg);
        if (dmsg->m_pObject) {
          if (m_bCollecting)
            Deliver(dmsg->m_pObject, dmsg->m_lValue);
          else
            dmsg->m_pObject->Release();
        }
        break;
      }
      case DT_SINGLE_SCAN:
        PostToDataManager(DM_GET_SINGLE_SCAN);
        break;
      case DT_START:
        TraceOut("*** DT_START\n");
        PostToDataManager(DM_START_SCANNING);
        break;
      case DT_STOP:
        TraceOut("*** DT_STOP\n");
        PostToDataManager(DM_STOP_SCANNING);
        break;
      case DT_RESTART:
        TraceOut("*** DT_RESTART\n");
        PostToDataManager(DM_RESTART_SCANNING);
        break;
      default:
        if (const StatusNotice* n = FindStatusNotice(msg->m_nId)) {
          TraceOut("%s", n->trace);
          if (n->endsCollection) m_bCollecting = false;
          if (n->code == DMN_SPLTECH_CHANGED) {
            // The application hears of the new accessory with its
            // information already read.
            bool fresh = false;
            // Called without an output record for its effect on the caches. It waits for the
            // instrument on this thread, so further notices stay queued until the wait ends.
            m_pSettings->GetInstrumentInfoEx(nullptr, true, fresh);
          }
          SendStatus(n->code);
        } else {
          TraceOut("DataTask Msg: 0x%02X\n", msg->m_nId);
        }
        break;
    }
    msg->Release();
  }
}

// Takes over the reference to object. It passes to the window or callback, or is released here
// when the type has no receiver; a registration with both uses the window. Scan information
// updates the settings' scan values first, whether or not the application registered for it.
void FtirImpl::Deliver(GenericData* object, std::int32_t generation) {
  if (object->GetType() == DATATYPE_SCANINFO) {
    if (MetaVals* meta = static_cast<ScanInfo*>(object)->GetMetaVals()) m_pSettings->TakeScanValues(meta);
  }
  MsgNotifyNode reg{};
  bool found = false;
  {
    std::lock_guard<std::mutex> g(m_regLock);
    auto it = m_Registrations.find(object->GetType());
    if (it != m_Registrations.end()) {
      // Copied so that the callback below runs without m_regLock and may change registrations.
      reg = it->second;
      found = true;
    }
  }
  if (found && reg.hWnd) {
    // The generation goes through an unsigned 32-bit type first, so a negative value is not
    // sign-extended in a 64-bit parameter: -1 arrives as 0xFFFFFFFF.
    reg.hWnd->PostMessage(reg.nMsg, static_cast<std::uintptr_t>(static_cast<std::uint32_t>(generation)),
                          reinterpret_cast<std::intptr_t>(object));
  } else if (found && reg.pfnCallback) {
    reg.pfnCallback(static_cast<std::uint32_t>(generation), reinterpret_cast<std::intptr_t>(object));
  } else {
    object->Release();
  }
}

// ---------------------------------------------------------- collection control

std::uint32_t FtirImpl::StartNewCollect(std::int32_t mode) {
  if (!m_pDataManager) return 0;
  const std::uint32_t id = m_pDataManager->StartNewCollect(mode);
  // The file player takes no settings lists, so the new collect would
  // never reach its scans (and no background could be kept): hand it the
  // id and mode as single values.
  if (m_nCommType.load() == CommType_FilePlayback) {
    // The id goes out without the commit flag, and the write of the mode commits the pair.
    WriteValue(MKEY_GEN_COLLECT_ID, static_cast<std::int32_t>(id), 0);
    WriteValue(MKEY_GEN_COLLECT_MODE, mode, kWriteCommit);
  }
  return id;
}

std::int32_t FtirImpl::PostToDataTask(std::uint32_t code) {
  return m_pTaskQueue->Post(new DMsg(code, 0, m_pTaskQueue.get(), m_pTaskQueue.get(), 0)) == Q_NO_ERR ? 0
                                                                                                      : -1;
}

void FtirImpl::GetSingleScan() {
  if (m_pDataTask) PostToDataTask(DT_SINGLE_SCAN);
}

std::int32_t FtirImpl::StartOrRestart(std::uint32_t code) {
  if (!m_pDataTask) {
    TraceOut("Error: StartContinuousData(): FtirImpl task is not running\n");
    return -1;
  }
  bool expected = false;
  // Tests and sets in one step, so of two threads starting together one gets through and the other
  // gets -1. The flag is raised before the request is posted, so DataTask already lets the first
  // data pass.
  if (!m_bCollecting.compare_exchange_strong(expected, true)) {
    TraceOut("Error: StartContinuousData(): m_bCollecting says collecting data already\n");
    return -1;
  }
  return PostToDataTask(code);
}

std::int32_t FtirImpl::StartContinuousData() { return StartOrRestart(DT_START); }
std::int32_t FtirImpl::RestartContinuousData() { return StartOrRestart(DT_RESTART); }

std::int32_t FtirImpl::StopContinuousData() {
  if (!m_pDataTask || !m_bCollecting) return -1;
  // Cleared before the request is posted, so DataTask drops data still in the queue without
  // waiting for the data manager to stop.
  m_bCollecting = false;
  return PostToDataTask(DT_STOP);
}

// A valid scan gives 0 and a rejected one its details value. A null scan, missing metadata or a
// failed read counts as an invalid state, which is traced and also gives 0.
std::uint32_t FtirImpl::GetScanState(ScanInfo* scan) {
  std::int32_t state = DATASTATE_INVALID, details = 0;
  if (MetaVals* meta = scan ? scan->GetMetaVals() : nullptr) {
    if (meta->GetStatusInt(MKEY_GEN_DATASTATE, &state) != 0) state = DATASTATE_INVALID;
    if (meta->GetStatusInt(MKEY_GEN_DATASTATE_DETAILS, &details) != 0) details = 0;
  }
  if (state == DATASTATE_VALID) return 0;
  if (state == DATASTATE_REJECTED) return static_cast<std::uint32_t>(details);
  TraceOut("Error: GetScanState() found unknown state (0x%08X)\n", static_cast<std::uint32_t>(state));
  return 0;
}

std::int32_t FtirImpl::WriteValue(std::uint32_t key, std::int32_t value, std::uint32_t flags) {
  return m_pDataManager->SetHwVal(key, &value, 4, flags);
}

std::int32_t FtirImpl::ReadValue(std::uint32_t key, std::int32_t* value) {
  std::int32_t len = 4;
  return m_pDataManager->GetHwVal(key, value, &len, 0);
}

std::int32_t FtirImpl::SetNewDataTimeout(std::int32_t ms) {
  return WriteValue(MKEY_GEN_NEW_DATA_TIMEOUT, ms, 0);
}

std::int32_t FtirImpl::SetRejectMode(std::uint32_t mode, std::int32_t arg1, std::int32_t arg2) {
  // The arguments go out first and uncommitted, so the mode's write commits them together with the
  // mode.
  WriteValue(MKEY_GEN_REJECT_MODE_ARG1, arg1, 0);
  WriteValue(MKEY_GEN_REJECT_MODE_ARG2, arg2, 0);
  return WriteValue(MKEY_GEN_REJECT_MODE, static_cast<std::int32_t>(mode), kWriteCommit);
}

std::int32_t FtirImpl::SetScanUpdateMode(std::int32_t mode) {
  std::int32_t old = 0;
  std::int32_t r = ReadValue(MKEY_GEN_SCAN_UPDATE_MODE, &old);
  WriteValue(MKEY_GEN_SCAN_UPDATE_MODE, mode, 0);
  return r == -2 ? 50 : r;
}

std::int32_t FtirImpl::SetIgramSettings(const IgramSettings* s) {
  if (!s) return -1;
  for (const auto& f : kIgramFields) WriteValue(f.key, s->*f.member, WriteFlags(kIgramFields, f));
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_Igram = *s;
  m_bIgramValid = true;
  return 0;
}

void FtirImpl::GetIgramSettings(IgramSettings* s) {
  if (!s) return;
  std::lock_guard<std::mutex> g(m_cacheLock);
  if (!m_bIgramValid) {
    // These reads run under m_cacheLock, so a setter cannot store newer settings that they would
    // then overwrite.
    for (const auto& f : kIgramFields) ReadValue(f.key, &(m_Igram.*f.member));
    m_bIgramValid = true;
  }
  *s = m_Igram;
}

void FtirImpl::SetIgramCoaddCount(std::int32_t count) {
  WriteValue(MKEY_GEN_COADD_COUNT, count, kWriteCommit);
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_nCoaddCount = count;
  m_bCoaddValid = true;
}

std::int32_t FtirImpl::GetIgramCoaddCount() {
  std::lock_guard<std::mutex> g(m_cacheLock);
  if (!m_bCoaddValid) {
    ReadValue(MKEY_GEN_COADD_COUNT, &m_nCoaddCount);
    m_bCoaddValid = true;
  }
  return m_nCoaddCount;
}

void FtirImpl::SetSBeamSettings(const SBeamSettings* s) {
  if (!s) return;
  for (const auto& f : kSBeamFields) WriteValue(f.key, s->*f.member, WriteFlags(kSBeamFields, f));
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_SBeam = *s;
  m_bSBeamValid = true;
}

void FtirImpl::GetSBeamSettings(SBeamSettings* s) {
  if (!s) return;
  std::lock_guard<std::mutex> g(m_cacheLock);
  if (!m_bSBeamValid) {
    for (const auto& f : kSBeamFields) ReadValue(f.key, &(m_SBeam.*f.member));
    m_bSBeamValid = true;
  }
  *s = m_SBeam;
}

std::int32_t FtirImpl::SetCollectSettings(const IgramSettings* igram, const SBeamSettings* sbeam,
                                          std::int32_t coaddCount) {
  // Sends in one list what the single setters write value by value. A null record is left out of
  // the list and leaves its cache alone; the coadd count is sent either way.
  MetaVals* list = MetaValsAllocator::Instance().Alloc(-1);
  if (!list) return -1;
  std::lock_guard<std::mutex> g(m_cacheLock);
  if (igram) {
    for (const auto& f : kIgramFields) list->SetInt(f.key, igram->*f.member);
    m_Igram = *igram;
    m_bIgramValid = true;
  }
  if (sbeam) {
    for (const auto& f : kSBeamFields) list->SetInt(f.key, sbeam->*f.member);
    m_SBeam = *sbeam;
    m_bSBeamValid = true;
  }
  list->SetInt(MKEY_GEN_COADD_COUNT, coaddCount);
  m_nCoaddCount = coaddCount;
  m_bCoaddValid = true;
  std::uint32_t seq = 0;
  m_pDataManager->SetMultipleVals(list, 1, &seq);
  list->Release();
  return 0;
}

void FtirImpl::SetSourcesToSave(std::uint32_t singles, std::uint32_t coadds) {
  m_pDataManager->SetSourcesToSave(singles, coadds);
}

std::int32_t FtirImpl::SetEmulatedSample(std::int32_t sample) {
  if (sample != EDC_SAMPLE_NONE && sample != EDC_SAMPLE_POLYSTYRENE) return -1;
  m_nEmulatedSample = sample;
  ApplyEmulatedSample();
  return 0;
}

std::int32_t FtirImpl::GetHwVal(std::uint32_t key, void* value, std::int32_t* length) {
  if (!value || !length) return -1;
  return m_pDataManager->GetHwVal(key, value, length, 0);
}

std::int32_t FtirImpl::SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                                std::uint32_t flags) {
  if (!value) return -1;
  return m_pDataManager->SetHwVal(key, value, length, flags);
}

// Does nothing unless collector 0 is the emulator. The sample and noise setters can thus run
// before a connection exists: the values wait in the atomics until Connect calls this.
void FtirImpl::ApplyEmulatedSample() {
  if (auto* emu = dynamic_cast<EmulatedDataCollector*>(m_pDataManager->GetCollector(0))) {
    emu->SetEmulatedSample(m_nEmulatedSample.load());
    emu->SetNoiseLevel(m_dEmulatedNoise.load());
  }
}

std::int32_t FtirImpl::SetEmulatedNoise(double level) {
  // The range test is negated as a whole so that NaN, for which both comparisons are false, is
  // refused too.
  if (!(level >= 0.0 && level <= 100.0)) return -1;
  m_dEmulatedNoise = level;
  ApplyEmulatedSample();
  return 0;
}

// -------------------------------------------------- backgrounds and spectra

std::int32_t FtirImpl::SetBackground(SBeam** out, const double* data, std::int32_t count, double start,
                                     double end, std::int32_t resolution) {
  if (!out || count < 0 || (count > 0 && !data)) return -1;
  *out = nullptr;
  // A path out without a result gives up the write access (state -1, size
  // 0) and then the object.
  DataRef<SBeam> sb(SBeamAllocator::Instance().Alloc(count));
  if (!sb) return -1;
  WriteAccess access(sb.get(), -1);
  if (!access.Held() || !access.Data()) {
    TraceOut("Error: mKeplo::SetBackground() could not get pointer to SBeam buffer\n");
    return -2;
  }
  // The copy below writes count doubles of 8 bytes, so a buffer with smaller elements would be
  // overrun.
  if (sb->GetElementSize() != 8) {
    TraceOut("Error: mKeplo::SetBackground() found element size mismatch\n");
    return -3;
  }
  if (count > 0) std::memcpy(access.Data(), data, static_cast<std::size_t>(count) * sizeof(double));
  sb->SetResolution(resolution);
  sb->SetXRange(start, end);
  // Comes after the data, resolution and range are in place, so the state turns valid on a
  // finished object. release() then hands the reference to the caller.
  access.Commit(DATASTATE_VALID, static_cast<std::uint32_t>(count));
  *out = sb.release();
  return 0;
}

std::int32_t FtirImpl::CreateSBeamFromSubrange(SBeam** out, SBeam* source, double a, double b) {
  if (!out) return -1;
  *out = nullptr;
  if (!source) return -1;
  double x0 = 0, x1 = 0;
  source->GetXRange(&x0, &x1);
  const std::int32_t n = static_cast<std::int32_t>(source->GetSize());
  const std::int32_t resolution = source->GetResolution();
  // An empty source has no point to cut: the copy is empty too.
  const std::int32_t i0 = n > 0 ? source->XToIndex(a) : 0;
  const std::int32_t i1 = n > 0 ? source->XToIndex(b) : 0;
  // Both ends are included. With a at index 7 and b at index 4, count is |4 - 7| + 1 = 4 and step
  // is -1, so points 7, 6, 5 and 4 are copied in that order.
  const std::int32_t count = n > 0 ? std::abs(i1 - i0) + 1 : 0;
  // A path out without a result gives back the source's read access, the
  // result's write access (state -1, size 0) and then the result.
  DataRef<SBeam> dst(SBeamAllocator::Instance().Alloc(count));
  if (!dst) return -1;
  WriteAccess dstAccess(dst.get(), -1);
  if (!dstAccess.Held() || !dstAccess.Data()) {
    TraceOut("Error: CreateSBeamFromSubrange(): Could not get pointer to dest SBeam buffer\n");
    return -2;
  }
  ReadAccess srcAccess(source);
  if (!srcAccess.Held() || !srcAccess.Data()) {
    TraceOut("Error: CreateSBeamFromSubrange(): Could not get pointer to src SBeam buffer\n");
    return -2;
  }
  const double* s = srcAccess.Elements<double>();
  double* d = dstAccess.Elements<double>();
  const std::int32_t step = i0 <= i1 ? 1 : -1;
  for (std::int32_t k = 0; k < count; ++k) d[k] = s[i0 + step * k];
  // The cut gets the positions of the points really taken, as a and b may lie between points. They
  // are read while the source is still locked.
  const double nx0 = n > 0 ? source->GetXAt(i0) : a;
  const double nx1 = n > 0 ? source->GetXAt(i1) : b;
  srcAccess.Unlock(-1);
  dst->SetResolution(resolution);
  dst->SetXRange(nx0, nx1);
  dstAccess.Commit(DATASTATE_VALID, static_cast<std::uint32_t>(count));
  *out = dst.release();
  return 0;
}

Spectrum* FtirImpl::ComputeSpectrum(SBeam* background, SBeam* sample, std::int32_t mode) {
  if (!background || !sample) return nullptr;
  double b0, b1, s0, s1;
  background->GetXRange(&b0, &b1);
  sample->GetXRange(&s0, &s1);
  // A range may run either way, so its ends are sorted first; the overlap goes from the larger
  // lower end to the smaller upper end. Background 400 to 4000 and sample 5000 to 650 give lo =
  // 650 and hi = 4000. Both are then cut, the background from 650 to 4000 and the sample from 4000
  // to 650.
  const double lo = std::max(std::min(b0, b1), std::min(s0, s1));
  const double hi = std::min(std::max(b0, b1), std::max(s0, s1));
  auto exactly = [lo, hi](double x0, double x1) { return std::min(x0, x1) == lo && std::max(x0, x1) == hi; };
  // The beam over exactly [lo, hi]: itself, or a cut into *cut (null when
  // the cut fails).
  auto common = [&](SBeam* beam, double x0, double x1, SBeam** cut, const char* what) -> SBeam* {
    if (exactly(x0, x1)) return beam;
    // Keep the object's own direction when cutting.
    const bool desc = x0 > x1;
    if (CreateSBeamFromSubrange(cut, beam, desc ? hi : lo, desc ? lo : hi) != 0) {
      TraceOut("Error: Could not create %s subrange\n", what);
      return nullptr;
    }
    return *cut;
  };
  SBeam* bkCut = nullptr;
  SBeam* smCut = nullptr;
  SBeam* bk = common(background, b0, b1, &bkCut, "Background");
  SBeam* sm = common(sample, s0, s1, &smCut, "Sample");
  Spectrum* spectrum = nullptr;
  if (bk && sm) spectrum = m_pDataManager->ComputeSpectrum(bk, sm, mode);
  // Just the cuts made here are released; a beam that was used whole still belongs to the caller.
  if (bkCut) bkCut->Release();
  if (smCut) smCut->Release();
  return spectrum;
}

std::int32_t FtirImpl::RunFilterTest(std::int32_t test, std::int32_t count) {
  nalto::FilterTest ft;
  // Refreshes the engine values instead of taking them from the cache, so the test runs with what
  // the instrument reports now.
  m_pSettings->GetEngineInfo(&ft.GetEngineInfo(), true);
  return ft.Run(test, count);
}

std::int32_t FtirImpl::SetFileCollectInfo(const FileCollectInfo* info) { return SetAppFileCollectInfo(info); }

}  // namespace nalto
