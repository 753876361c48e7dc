#include "DataCollector.h"

#include <exception>
#include <new>

#include <chrono>
#include <limits>

#include <nalto/DMsg.h>
#include <nalto/DQueue.h>
#include "DataMsg.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include "DataAllocators.h"
#include "RepeatLimiter.h"
#include "ScanFlowGate.h"
#include <nalto/ScanInfo.h>
#include <nalto/SystemVals.h>
#include "TraceOut.h"
#include "ReadAccess.h"

namespace nalto {

DataCollector::DataCollector(const char* name, std::uint8_t priority) : DTaskBase(name, priority) {}

DataCollector::~DataCollector() {
  try {
    ReleaseValueLists();
  } catch (...) {
    TraceOut("DataCollector::Destructor(): Ignoring exception\n");
  }
  // The subclass has ended the task already; this only covers a subclass
  // that never started one.
  DeleteTask();
  ReturnScanSlot();
}

void DataCollector::ReleaseValueLists() {
  m_pCurrentSettings.reset();
  m_pPendingSettings.reset();
  m_pSystemVals.reset();
}

namespace {
template <class T, class... Args>
T* NewList(Args... args) {
  try {
    return new T(args...);
  } catch (const std::exception&) {
    return nullptr;
  }
}
}  // namespace

// The settings lists are the collector's own rather than taken from the
// MetaVals pool: they live exactly as long as the collector and keep their
// roles, so the lock order current -> pending -> scan copy holds for every
// list object in the process (pooled lists change roles when recycled).
std::int32_t DataCollector::CreateValueLists() {
  if (!m_pCurrentSettings) m_pCurrentSettings.reset(NewList<MetaVals>(-1));
  if (!m_pPendingSettings) m_pPendingSettings.reset(NewList<MetaVals>(-1));
  if (!m_pSystemVals) m_pSystemVals.reset(NewList<SystemVals>());
  if (!m_pCurrentSettings || !m_pPendingSettings || !m_pSystemVals) {
    TraceOut("Error: DataCollector::Init(): Could not allocate value lists\n");
    return -1;
  }
  return 0;
}

RawHwData* DataCollector::AllocRawBlock(std::int32_t capacity) {
  return m_pfnRawBlockSource ? m_pfnRawBlockSource(capacity) : RawHwDataAllocator::Instance().Alloc(capacity);
}

std::int32_t DataCollector::SetDataQueue(DQueue* queue) {
  m_pDataQueue.store(queue);
  return 0;
}

void DataCollector::SetWantedTypes(std::uint32_t singles, std::uint32_t coadds) {
  LockData();
  m_nWantedSingles = singles;
  m_nWantedCoadds = coadds;
  UnlockData();
}

void DataCollector::GetWantedTypes(std::uint32_t* singles, std::uint32_t* coadds) {
  LockData();
  if (singles) *singles = m_nWantedSingles;
  if (coadds) *coadds = m_nWantedCoadds;
  UnlockData();
}

std::int32_t DataCollector::Connect() { return 0; }
std::int32_t DataCollector::Reconnect() { return 0; }
std::int32_t DataCollector::Disconnect() { return 0; }
std::int32_t DataCollector::ForceDisconnect(bool) { return 0; }

namespace {
std::int32_t ChangeMask(MetaVals* list) {
  std::int32_t mask = 0;
  if (list->GetInt(MKEY_HW_CHANGE_SETTINGS, &mask) != 0) mask = 0;
  return mask;
}
}  // namespace

// Merges the pending settings into the current ones. The current list's
// change mask accumulates the bits of both lists; the pending list's mask is
// cleared, its other entries stay. With `increment` the pending revision
// count goes up first (so the current list takes the new count).
std::int32_t DataCollector::ApplySettings(bool increment) {
  MetaVals* cur = m_pCurrentSettings.get();
  MetaVals* pend = m_pPendingSettings.get();
  if (!cur || !pend) return -1;
  ReadAccess lockCur(cur);
  ReadAccess lockPend(pend);
  if (!lockCur.Held() || !lockPend.Held()) return -1;
  if (increment) pend->IncRevCount();
  const std::int32_t a = ChangeMask(cur);
  const std::int32_t b = ChangeMask(pend);
  cur->Merge(*pend);
  cur->SetInt(MKEY_HW_CHANGE_SETTINGS, a | b);
  pend->SetInt(MKEY_HW_CHANGE_SETTINGS, 0);
  return 0;
}

// Replaces the current settings by a copy of `list`; the current change
// bits are kept and those of `list` added.
std::int32_t DataCollector::CopySettings(MetaVals* list) {
  MetaVals* cur = m_pCurrentSettings.get();
  if (!cur) {
    TraceOut("DataCollector::CopySettings(): No current settings\n");
    return -1;
  }
  if (!list) return -1;
  ReadAccess lockCur(cur);
  if (!lockCur.Held()) return -1;
  const std::int32_t a = ChangeMask(cur);
  const std::int32_t b = ChangeMask(list);
  cur->CopyFrom(*list);
  cur->SetInt(MKEY_HW_CHANGE_SETTINGS, a | b);
  return 0;
}

std::int32_t DataCollector::GetHwVal(std::uint32_t, void*, std::int32_t*, std::uint32_t) { return -1; }

std::int32_t DataCollector::SetHwVal(std::uint32_t, const void*, std::int32_t, std::uint32_t) { return -1; }

std::int32_t DataCollector::SetHwValAsync(std::uint32_t, const void*, std::int32_t, std::uint32_t,
                                          std::uint32_t*) {
  return -1;
}

std::int32_t DataCollector::SetMultipleVals(MetaVals*, std::int32_t, std::uint32_t*) { return -1; }

bool DataCollector::GetAsyncCmdStatus(std::uint32_t, std::int32_t* status) {
  if (status) *status = 2;
  return true;
}

std::int32_t DataCollector::ForceInstInfoUpdate(std::uint32_t*) { return -1; }

std::int32_t DataCollector::SendAsyncRequest(const char*, const void*, std::int32_t, std::uint32_t*) {
  return -1;
}

std::int32_t DataCollector::GetAsyncResponse(std::uint32_t, std::uint32_t* state, std::int32_t*, void*,
                                             std::int32_t*) {
  if (state) *state = 0;
  return -1;
}

std::int32_t DataCollector::StartCollectBkgnd() { return 0; }
std::int32_t DataCollector::StartCollectSample() { return 0; }
std::int32_t DataCollector::Reserved20() { return -1; }

std::int32_t DataCollector::Reserved21(bool* first, bool* second) {
  if (first) *first = false;
  if (second) *second = false;
  return 0;
}

void DataCollector::ScanFinished(MetaVals*) {}

std::int32_t DataCollector::GetNvMemVal(std::uint32_t, void*, std::int32_t*) { return 0; }
std::int32_t DataCollector::SetNvMemVal(std::uint32_t, const void*, std::int32_t) { return 0; }

std::int32_t DataCollector::SendMsg(std::uint32_t, const void*, std::int32_t, void*, std::int32_t*) {
  return -1;
}

std::int32_t DataCollector::GetLossCount() {
  const std::uint64_t drops = m_nFlowDrops.load();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(drops > kMax ? kMax : drops);
}

void DataCollector::SetScanFlow(nalto::ScanFlowGate* gate) { m_pScanFlow.store(gate); }

namespace {

// The messages that end a collector's wait: they change what its task does.
bool EndsWait(const void* entry) {
  const std::uint32_t id = static_cast<const DMsg*>(entry)->m_nId;
  return id == TASK_MSG_EXIT || id == DC_START_COLLECTING || id == DC_STOP_COLLECTING ||
         id == DC_RESTART_COLLECTING;
}

}  // namespace

bool DataCollector::WaitForScanSlot() {
  nalto::ScanFlowGate* gate = m_pScanFlow.load();
  if (!gate || m_bSlotReserved) return true;
  // The gate cannot see the task's queue: wait for a slot in short steps and
  // look for a message between them.
  constexpr std::chrono::milliseconds kStep{10};
  DQueue* queue = GetInputQueue();
  while (!gate->EnterFor(kStep)) {
    if (queue && queue->AnyEntry(&EndsWait)) return false;
  }
  m_bSlotReserved = true;
  return true;
}

void DataCollector::ReturnScanSlot() {
  nalto::ScanFlowGate* gate = m_pScanFlow.load();
  if (gate && m_bSlotReserved) gate->Leave();
  m_bSlotReserved = false;
}

bool DataCollector::WaitQuiet(std::int32_t ms) {
  DQueue* queue = GetInputQueue();
  if (!queue) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  std::size_t seen = 0;
  for (;;) {
    if (queue->AnyEntry(&EndsWait)) return false;
    seen = queue->GetCount();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    if (!queue->WaitForMore(seen, static_cast<std::uint32_t>(left.count()))) return true;
  }
}

void DataCollector::SetNewDataTimeout(std::int32_t ms) { m_nNewDataTimeout.store(ms); }

std::int32_t DataCollector::PostScan(ScanInfo* scan, MetaVals* meta) {
  if (!scan) return -1;
  // The caller's reference: given back on every path that does not post
  // the scan.
  DataRef<ScanInfo> owned(scan);
  DQueue* queue = m_pDataQueue.load();
  if (!queue) return -1;
  nalto::ScanFlowGate* gate = m_pScanFlow.load();
  std::int32_t flags = DC_SCAN_WHOLE;
  if (gate) {
    if (!m_bSlotReserved && !gate->TryEnter()) {
      const std::uint64_t drops = ++m_nFlowDrops;
      static nalto::RepeatLimiter s_dropped;
      nalto::LimitedTraceOut(s_dropped,
                             "Warning: %s dropped scan %d: processing is behind (%llu dropped so far)\n",
                             GetName(), scan->GetScanNum(), static_cast<unsigned long long>(drops));
      return -1;
    }
    m_bSlotReserved = false;
    flags |= DC_SCAN_COUNTED;
  }
  DataMsg* msg = new (std::nothrow) DataMsg(DCN_NEW_DATA, 0, GetInputQueue(), scan, meta, 0, flags);
  if (!msg) {
    TraceOut("Error: DataCollector: Could not allocate a scan message\n");
    owned.reset();
    if (gate) gate->Leave();
    return -1;
  }
  owned.release();  // the message holds the reference now
  msg->m_pDestQueue = queue;
  queue->Post(msg);
  return 0;
}

std::int32_t DataCollector::PostNotice(DQueue* queue, std::uint32_t code, std::int32_t param) {
  if (!queue) return -1;
  DMsg* msg = new (std::nothrow) DMsg(code, param, GetInputQueue(), queue, 0);
  if (!msg) return -1;
  queue->Post(msg);
  return 0;
}

}  // namespace nalto
