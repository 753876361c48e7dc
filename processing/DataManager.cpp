/*
 * Takes scans from the collector through the filter chain to the queues registered for their
 * objects. Init builds the chain and starts the task; Open then gives the task's queue to the
 * collector, so scans, filter replies and commands arrive as messages that Dispatch handles one at
 * a time. A scan travels in a DataBlock: HandleNewDataScan sends the first request, ProcessingDone
 * sends each following one, and DeliverScan ends the trip. State shared with other threads is
 * guarded by DataGuard, which is taken nested on one thread and so has to be re-entrant.
 */
#include "DataManager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "CollectorMessages.h"
#include "ChannelTable.h"
#include <nalto/DQueue.h>
#include "DataBlock.h"
#include "DataAllocators.h"
#include "DataCollector.h"
#include "DataMsg.h"
#include <nalto/DataTypes.h>
#include <nalto/InstrumentRecords.h>
#include "DFilterMsg.h"
#include "EmulatedDataCollector.h"
#include "FileDataCollector.h"
#include "Filter.h"
#include "FilterChain.h"
#include "FilterChainAllocator.h"
#include "HostMemory.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "LockValList.h"
#include <nalto/SBeam.h>
#include <nalto/ScanInfo.h>
#include <nalto/Spectrum.h>
#include "SpectrumCreator.h"
#include "TraceOut.h"

namespace nalto {

namespace {

// A coadd is given up when this many sources have been rejected from it
// (the reject that reaches the count resets the coadder).
constexpr std::int32_t kRejectLimit = 100;
// Scan number given to a single result made without a source.
constexpr std::int32_t kNoSourceScanNum = 666666;
// Quiet period after an end-of-collection notice before the stop is
// reported.
constexpr std::int32_t kStopQuietMs = 2000;
// Flags of the servo-mode write.
constexpr std::uint32_t kServoWriteFlags = 8;

// In the other modes GetReferenceObject returns null, and GetNextFilter then passes over the nodes
// that need a reference object.
bool UsesBackground(std::int32_t mode) {
  return mode == DmCollect_Default || mode == DmCollect_Reference || mode == DmCollect_SampleWithReference;
}

// Whole kilobytes, cut off at the largest int32 because the status values are 32-bit signed. 2^41
// bytes (2 TiB) give 2^31 KB, one more than fits, so 2147483647 is returned.
std::int32_t KiloBytes(std::uint64_t bytes) {
  std::uint64_t kb = bytes >> 10;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(kb > kMax ? kMax : kb);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, connection

DataManager::DataManager() : DTaskBase("DataManager", 0) {
  try {
    m_ActiveBlocks.reserve(64);
  } catch (const std::bad_alloc&) {
    // The list grows when needed.
  }
}

DataManager::~DataManager() {
  // The task goes first, after the message it is handling: scans and
  // requests still queued are released below rather than processed, and
  // nothing runs on its thread while the rest is taken apart.
  DeleteTaskAhead();
  TraceOut("DataManager::Destructor(): Freeing %d DataBlocks\n", static_cast<int>(m_ActiveBlocks.size()));

  // The collector ends before the input queue is drained below, and the borrowed
  // m_pSpectrumCreator is cleared because it may point into the chain that is about to be deleted.
  m_pCollector.reset();
  m_pSpectrumCreator = nullptr;
  m_pOwnSpectrumCreator.reset();

  // Blocks hold the chain; the chains go with their pool below, and their
  // filters end after the request in hand (a reply lands here), releasing
  // the requests still queued with them.
  for (DataBlock* block : m_ActiveBlocks) {
    FilterChain* chain = block->GetFilterChain();
    block->SetFilterChain(nullptr);
    if (chain) chain->Release();
  }
  if (m_pChain) m_pChain->Release();
  m_pChain = nullptr;
  FilterChainAllocator::Instance().DeleteAll();

  // Replies and scans that reached the queue after the task ended.
  if (DQueue* q = GetInputQueue()) {
    std::uint8_t err = 0;
    while (DMsg* msg = static_cast<DMsg*>(q->Accept(&err))) ReleaseMessage(msg);
  }
  for (DataBlock* block : m_ActiveBlocks) block->Release();
  m_ActiveBlocks.clear();

  // The manager owns one reference to each of these objects. They are given back before the pools
  // are emptied below.
  GenericData** refs[] = {&m_pSBeamBk, &m_pMiniSBeamBk, &m_pSBeamSample, &m_pMiniSBeamSample,
                          &m_pSpectrumSample};
  for (GenericData** ref : refs) {
    if (*ref) (*ref)->Release();
    *ref = nullptr;
  }

  MetaValsAllocator::Instance().DeleteAll();
  DataBlockAllocator::Instance().DeleteAll();
  ScanInfoAllocator::Instance().DeleteAll();
  RawHwDataAllocator::Instance().DeleteAll();
  RawIgramAllocator::Instance().DeleteAll();
  RawLaserAllocator::Instance().DeleteAll();
  RawEncoderAllocator::Instance().DeleteAll();
  IgramAllocator::Instance().DeleteAll();
  VelCurveAllocator::Instance().DeleteAll();
  MiniSBeamAllocator::Instance().DeleteAll();
  SBeamAllocator::Instance().DeleteAll();
  SpectrumAllocator::Instance().DeleteAll();
}

// Ends a message on every path: after Dispatch has handled it, and for what is left in the queue
// at destruction. HandleNewDataScan takes the objects out and clears the counted flag, so for a
// scan it has handled only the message itself is released here.
void DataManager::ReleaseMessage(DMsg* msg) {
  if (!msg) return;
  if (msg->m_nId == DCN_NEW_DATA) {
    if (auto* dmsg = dynamic_cast<DataMsg*>(msg)) {
      // The scan's reference came with the message; a status-only delivery
      // hands over its object instead.
      if (dmsg->m_pObject) {
        dmsg->m_pObject->Release();
      } else if (dmsg->m_pObject2) {
        dmsg->m_pObject2->Release();
      }
      dmsg->m_pObject = nullptr;
      dmsg->m_pObject2 = nullptr;
      EndScanFlow(dmsg);
    }
  }
  msg->Release();
}

// Safe to repeat: the chain is built once and a running task is left alone. The input queue exists
// only once the task has started, so this has to come before Open, which passes that queue on.
std::int32_t DataManager::Init() {
  if (!m_pChain) {
    m_pChain = FilterChainAllocator::Instance().Alloc();
    if (!m_pChain) return -1;
    // The last spectrum creator of the chain is the coadd path's.
    const std::int32_t n = m_pChain->GetNodeCount();
    for (std::int32_t i = 0; i < n; ++i) {
      Filter* f = m_pChain->GetFilter(i);
      if (f && std::strcmp(f->GetName(), "SpectrumCreator") == 0) {
        // No break here, so a later node of that name replaces an earlier one. The pointer is
        // borrowed from the chain; only the fallback below is owned by the manager.
        if (auto* sc = dynamic_cast<SpectrumCreator*>(f)) m_pSpectrumCreator = sc;
      }
    }
    if (!m_pSpectrumCreator) {
      m_pOwnSpectrumCreator.reset(new (std::nothrow) SpectrumCreator());
      m_pSpectrumCreator = m_pOwnSpectrumCreator.get();
    }
  }
  if (GetInputQueue()) return 0;  // already running
  if (StartTask(8) != 0) return -1;
  // Waits for the PostEvent at the top of TaskEntry, so the task is running when Init returns.
  WaitOnEvent(-1);
  return 0;
}

// Returns -1 while collecting, and -3 for an unknown channel type or when the channel creates no
// collector. The old collector is destroyed before the new one is created, so after a -3 there is
// none. The new one is not initialised or connected yet; Open does that.
std::int32_t DataManager::Connect(std::int32_t commType, void* param) {
  if (IsCollecting()) return -1;
  DataGuard g(*this);
  m_pCollector.reset();
  m_nCommType = commType;
  if (const ChannelEntry* channel = FindChannel(commType)) {
    if (channel->remote) TraceOut("DM: Connecting over %s\n", channel->name);
    m_pCollector.reset(channel->create(commType, param));
  }
  return m_pCollector ? 0 : -3;
}

std::int32_t DataManager::AttachCollector(DataCollector* collector) {
  if (!collector || IsCollecting()) return -1;
  DataGuard g(*this);
  // Takes ownership. The test matters because resetting the pointer to the collector it already
  // holds would delete that collector and keep a dangling pointer.
  if (collector != m_pCollector.get()) m_pCollector.reset(collector);
  m_nCommType = collector->GetCommType();
  return 0;
}

std::int32_t DataManager::Open() {
  DataGuard g(*this);
  if (!m_pCollector) return -1;
  std::int32_t r = m_pCollector->Init();
  if (r != 0) return r;
  // The queue and the flow counter are set before Connect, so a scan that arrives as soon as the
  // connection stands already has somewhere to go and is counted.
  m_pCollector->SetDataQueue(GetInputQueue());
  m_pCollector->SetScanFlow(&m_ScanFlow);
  r = m_pCollector->Connect();
  if (r != 0) return r;
  std::uint32_t singles = 0, coadds = 0;
  m_pCollector->GetAvailTypes(&singles, &coadds);
  m_nCommType = m_pCollector->GetCommType();
  // ComputeInstrumentTypes later works from this table entry. It splits the requested types into
  // those the instrument delivers and those the host has to make.
  m_Avail = GetChannelTypes(m_nCommType);
  return 0;
}

std::int32_t DataManager::Reconnect() {
  DataGuard g(*this);
  if (!m_pCollector) {
    TraceOut("Error: DM::Reconnect(): No DataCollector defined\n");
    return -1;
  }
  return m_pCollector->Connect();
}

// What a channel can supply: avail is everything obtainable, inst the part the instrument delivers
// itself, with S for singles and C for coadds. A raw-block channel delivers raw data alone and
// leaves the rest to the host. An unknown type returns a default DmAvailTypes.
DmAvailTypes DataManager::GetChannelTypes(std::int32_t commType) {
  DmAvailTypes t;
  const ChannelEntry* channel = FindChannel(commType);
  if (!channel) return t;
  if (channel->data == ChannelData::RawBlocks) {
    t.availS = 0xEF5F;
    t.availC = 0xF10;
    t.instS = DATATYPE_RAWHWDATA;
    t.instC = 0;
  } else {
    t.availS = 0xEF50;
    t.availC = 0xF10;
    t.instS = 0xEF50;
    t.instC = 0xF10;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Collects and registrations

std::uint32_t DataManager::StartNewCollect(std::int32_t mode) {
  std::uint32_t id;
  {
    DataGuard g(*this);
    id = ++m_nCollectId;
    // Waiting lasts until HandleNewDataScan sees a scan whose collect id is at least the new one.
    // After id 7 is given out, a late scan marked 6 leaves the state at Waiting and the first one
    // marked 7 moves it to Collecting.
    m_nDState = DState_Waiting;
  }
  if (MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1)) {
    meta->SetSettingInt(MKEY_GEN_COLLECT_ID, static_cast<std::int32_t>(id));
    meta->SetSettingInt(MKEY_GEN_COLLECT_MODE, mode);
    {
      DataGuard g(*this);
      std::uint32_t sequence = 0;
      if (m_pCollector) m_pCollector->SetMultipleVals(meta, 0, &sequence);
    }
    meta->Release();
  }
  return id;
}

// Keeps one entry per type bit and queue: an entry found for the queue is erased and added again
// with the joined subtypes. A queue registered for singlets that registers again for complete
// coadds thus receives both. Notices follow the new entries at once, but the instrument and the
// chain only learn what to produce from ApplyNotificationChanges. Returns -1 when memory runs out.
std::int32_t DataManager::RegisterDataNotifications(DQueue* queue, std::uint32_t types,
                                                    std::uint32_t subtypes) {
  DataGuard g(*this);
  for (int bit = 0; bit < 32; ++bit) {
    const std::uint32_t t = 1u << bit;
    if (!(types & t)) continue;
    std::uint32_t mask = subtypes;
    auto range = m_Registrations.equal_range(t);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.queue == queue) {
        // Registering again widens, never narrows.
        mask |= it->second.subtypes;
        m_Registrations.erase(it);
        break;
      }
    }
    try {
      m_Registrations.emplace(t, Registration{mask, queue});
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  return 0;
}

// Drops the whole entry of the queue for each given type, whatever its subtypes. One erase per
// type is enough because registration never leaves two entries for the same queue and type.
std::int32_t DataManager::ClearDataNotifications(DQueue* queue, std::uint32_t types) {
  DataGuard g(*this);
  for (int bit = 0; bit < 32; ++bit) {
    const std::uint32_t t = 1u << bit;
    if (!(types & t)) continue;
    auto range = m_Registrations.equal_range(t);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.queue == queue) {
        m_Registrations.erase(it);
        break;
      }
    }
  }
  return 0;
}

// The type has to be a single bit: entries are keyed by single bits, so a mask of several types
// matches nothing and returns 0.
std::uint32_t DataManager::GetRegisteredSubTypes(DQueue* queue, std::uint32_t type) {
  DataGuard g(*this);
  auto range = m_Registrations.equal_range(type);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.queue == queue) return it->second.subtypes;
  return 0;
}

std::int32_t DataManager::GetRegistrationCount() {
  DataGuard g(*this);
  return static_cast<std::int32_t>(m_Registrations.size());
}

// Splits a request into what the instrument must send, where S is singles and C coadds. Types it
// can deliver are asked for directly; for the others the source they are made from is added.
// Example: single SBeams on a channel that delivers only raw data leave nothing direct, so SBEAM
// stays with the host, the channel has no Igram, and the result is RAWHWDATA for singles and 0 for
// coadds.
void DataManager::ComputeInstrumentTypes(const DmAvailTypes& channel, std::uint32_t reqS, std::uint32_t reqC,
                                         std::uint32_t* outS, std::uint32_t* outC) {
  std::uint32_t instS = reqS & channel.instS;
  std::uint32_t instC = reqC & channel.instC;
  const std::uint32_t hostS = reqS & ~instS;
  const std::uint32_t hostC = reqC & ~instC;
  // What the host makes needs its source from the instrument.
  if (hostC & DATATYPE_SBEAM) {
    if (channel.instC & DATATYPE_IGRAM)
      instC |= DATATYPE_IGRAM;  // the instrument coadds the Igram
    else if (channel.instS & DATATYPE_IGRAM)
      instS |= DATATYPE_IGRAM;
    else
      instS |= DATATYPE_RAWHWDATA;
  }
  // An Igram coadd the instrument cannot make is built from single Igrams, or from raw data when
  // the instrument has no Igrams either.
  if (hostC & DATATYPE_IGRAM) instS |= (channel.instS & DATATYPE_IGRAM) ? DATATYPE_IGRAM : DATATYPE_RAWHWDATA;
  if (hostS & DATATYPE_SBEAM) instS |= (channel.instS & DATATYPE_IGRAM) ? DATATYPE_IGRAM : DATATYPE_RAWHWDATA;
  if (hostS &
      (DATATYPE_IGRAM | DATATYPE_VELCURVE | DATATYPE_RAWLASER | DATATYPE_RAWIGRAM | DATATYPE_SCANINFO))
    instS |= DATATYPE_RAWHWDATA;
  if (instS & DATATYPE_RAWHWDATA) {
    // Raw data alone: the host makes everything else from it.
    instS = DATATYPE_RAWHWDATA;
    instC = 0;
  }
  if (outS) *outS = instS;
  if (outC) *outC = instC;
}

// Recomputes from all registrations what the instrument sends and what the chain makes. It has to
// run after registrations or the collector change, since neither updates the chain by itself.
// Returns the new generation number, which is stamped on later scans and carried by their notices.
std::int32_t DataManager::ApplyNotificationChanges() {
  DataGuard g(*this);
  if (m_pChain) m_pChain->ClearActive();
  std::uint32_t reqS = 0, reqC = 0;
  for (const auto& [type, r] : m_Registrations) {
    // A registration for singlets and coadds counts in both masks, so the same type can be
    // required as a single and as a coadd.
    if (r.subtypes & SUBTYPE_SINGLET) reqS |= type;
    if (r.subtypes & SUBTYPE_ANY_COADD) reqC |= type;
  }
  TraceOut("DM: Now Requiring Types: S=0x%08X, C=0x%08X\n", reqS, reqC);

  std::uint32_t instS = 0, instC = 0;
  // Without a collector both instrument masks stay 0, and every requested type falls to the host.
  if (m_pCollector) ComputeInstrumentTypes(m_Avail, reqS, reqC, &instS, &instC);
  std::uint32_t hostS = reqS & ~instS;
  const std::uint32_t hostC = reqC & ~instC;
  if (!((hostS | hostC) & DATATYPE_IGRAM) && !((instS | instC) & DATATYPE_IGRAM)) {
    // The Igram is always made on the host when the instrument does not
    // deliver it, and it is made from the raw data: a channel that delivers
    // raw data is asked for it even when nothing else needs it.
    hostS |= DATATYPE_IGRAM;
    if (m_pCollector && (m_Avail.instS & DATATYPE_RAWHWDATA)) {
      instS = DATATYPE_RAWHWDATA;
      instC = 0;
    }
  }
  if (m_pCollector) m_pCollector->SetDataTypes(instS, instC);
  if (m_pChain) m_pChain->SetRequired(hostS, hostC, instS, instC);
  return ++m_nGeneration;
}

std::uint32_t DataManager::GetAvailTypes() {
  DataGuard g(*this);
  return m_Avail.availS;
}

std::uint32_t DataManager::GetAvailSubTypes(std::uint32_t type) {
  return FilterChain::GetAvailSubTypes(type);
}

void DataManager::SetSourcesToSave(std::uint32_t singles, std::uint32_t coadds) {
  // Relaxed order is enough: the two masks are independent, and ProcessingDone loads one of them
  // for each source with nothing else depending on when a change shows.
  m_nSaveSourcesS.store(singles, std::memory_order_relaxed);
  m_nSaveSourcesC.store(coadds, std::memory_order_relaxed);
}

// The pointer is returned without an added reference; the DFilterMsg constructor adds the one that
// keeps the object alive during the filter's work. In the scan path this runs on the task's
// thread, the same one that replaces these objects in StoreReferenceObjects.
GenericData* DataManager::GetReferenceObject(std::int32_t type, std::int32_t mode) {
  if (!UsesBackground(mode)) return nullptr;
  DataGuard g(*this);
  if (type == static_cast<std::int32_t>(DATATYPE_SBEAM)) return m_pSBeamBk;
  if (type == static_cast<std::int32_t>(DATATYPE_MINISBEAM)) return m_pMiniSBeamBk;
  TraceOut("Error: GetReferenceObject(): Found requirement of unsupported reference type\n");
  return nullptr;
}

// Returns null when Init found or made no spectrum creator, or when the creation fails. Both beams
// are recorded as sources of the new spectrum, which passes to the caller.
Spectrum* DataManager::ComputeSpectrum(SBeam* background, SBeam* sample, std::int32_t type) {
  if (!m_pSpectrumCreator) return nullptr;
  Spectrum* spectrum = m_pSpectrumCreator->CreateSpectrum(background, sample, type);
  if (spectrum) {
    spectrum->AddSource(background);
    spectrum->AddSource(sample);
  }
  return spectrum;
}

std::int32_t DataManager::SetActiveCollectState(bool on) {
  std::int32_t value = on ? 1 : 0;
  return SetHwVal(MKEY_GEN_APP_ACTIVE_COLLECT, &value, sizeof value, DC_HWVAL_COMMIT);
}

std::int32_t DataManager::SetAppLedState(std::int32_t state) {
  return SetHwVal(MKEY_GEN_APP_LED, &state, sizeof state, DC_HWVAL_COMMIT);
}

bool DataManager::IsCollecting() {
  DataGuard g(*this);
  return m_bCollecting;
}

void DataManager::SetCollecting(bool on) {
  DataGuard g(*this);
  m_bCollecting = on;
}

std::int32_t DataManager::GetHwVal(std::uint32_t key, void* value, std::int32_t* length,
                                   std::uint32_t flags) {
  // The lock is held for the whole collector call, here and in the calls below, so Connect or
  // AttachCollector on another thread cannot destroy the collector under it. Other users of the
  // lock wait as long as the call takes.
  DataGuard g(*this);
  return m_pCollector ? m_pCollector->GetHwVal(key, value, length, flags) : -1;
}

std::int32_t DataManager::SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                                   std::uint32_t flags) {
  DataGuard g(*this);
  return m_pCollector ? m_pCollector->SetHwVal(key, value, length, flags) : -1;
}

std::int32_t DataManager::SetHwValAsync(std::uint32_t key, const void* value, std::int32_t length,
                                        std::uint32_t flags, std::uint32_t* sequence) {
  DataGuard g(*this);
  return m_pCollector ? m_pCollector->SetHwValAsync(key, value, length, flags, sequence) : -1;
}

std::int32_t DataManager::SetMultipleVals(MetaVals* list, std::int32_t kind, std::uint32_t* sequence) {
  DataGuard g(*this);
  return m_pCollector ? m_pCollector->SetMultipleVals(list, kind, sequence) : -1;
}

// Three answers: -1 without a collector, 1 when the collector reports a status for the sequence, 0
// when it does not.
std::int32_t DataManager::GetAsyncCmdStatus(std::uint32_t sequence, std::int32_t* status) {
  DataGuard g(*this);
  if (!m_pCollector) return -1;
  return m_pCollector->GetAsyncCmdStatus(sequence, status) ? 1 : 0;
}

// There is one collector, so an index above 0 returns null. The manager keeps ownership, and the
// pointer ends with the next Connect or AttachCollector that replaces the collector.
DataCollector* DataManager::GetCollector(std::int32_t index) {
  if (index > 0) return nullptr;
  DataGuard g(*this);
  return m_pCollector.get();
}

void DataManager::SetNotifyQueue(DQueue* queue) {
  DataGuard g(*this);
  m_pNotifyQueue = queue;
}

DQueue* DataManager::GetNotifyQueue() {
  DataGuard g(*this);
  return m_pNotifyQueue;
}

std::int32_t DataManager::GetCommType() {
  DataGuard g(*this);
  return m_nCommType;
}

std::int32_t DataManager::GetGeneration() { return m_nGeneration.load(); }

std::uint32_t DataManager::GetCollectId() {
  DataGuard g(*this);
  return m_nCollectId;
}

std::int32_t DataManager::GetDState() {
  DataGuard g(*this);
  return m_nDState;
}

std::int32_t DataManager::GetActiveBlockCount() {
  DataGuard g(*this);
  return static_cast<std::int32_t>(m_ActiveBlocks.size());
}

std::int32_t DataManager::AddHostMemoryInfo(ScanInfo* si) {
  MetaVals* meta = si ? si->GetMetaVals() : nullptr;
  if (!meta) return -1;
  HostMemoryStatus st;
  // Read before the list is locked: the reading can touch the disk files of the system, and a
  // filter's thread that wants the same MetaVals need not wait for it.
  m_HostMemory.Read(&st);
  auto mg = LockValList(meta);
  meta->SetStatusInt(MKEY_HOST_MEM_LOAD, static_cast<std::int32_t>(st.memoryLoad));
  meta->SetStatusInt(MKEY_HOST_MEM_PHYS_TOTAL, KiloBytes(st.totalPhys));
  meta->SetStatusInt(MKEY_HOST_MEM_PHYS_AVAIL, KiloBytes(st.availPhys));
  meta->SetStatusInt(MKEY_HOST_MEM_PAGE_TOTAL, KiloBytes(st.totalPage));
  meta->SetStatusInt(MKEY_HOST_MEM_PAGE_AVAIL, KiloBytes(st.availPage));
  meta->SetStatusInt(MKEY_HOST_MEM_VIRTUAL_TOTAL, KiloBytes(st.totalVirtual));
  meta->SetStatusInt(MKEY_HOST_MEM_VIRTUAL_AVAIL, KiloBytes(st.availVirtual));
  return 0;
}

// ---------------------------------------------------------------------------
// The task

std::uint32_t DataManager::TaskEntry() {
  TraceOut("DataManager::TaskEntry() thread:%x\n", GetThreadId());
  PostEvent(1);
  for (;;) {
    // Each message starts the wait afresh. If the collector stops at 0 ms and a filter reply comes
    // at 1500 ms, the stop is reported at 3500 ms at the earliest.
    DMsg* msg = GetMsg(m_bStopTimerArmed ? kStopQuietMs : -1);
    if (!msg) {
      if (m_bStopTimerArmed) {
        // The input has been quiet for the whole period: what was in flight
        // has been delivered.
        DataGuard g(*this);
        // Without a notify queue the stop stays pending, so the notice is tried again after each
        // further quiet period, while the collecting flag is cleared either way.
        if (m_pNotifyQueue) {
          TraceOut("DM: Sending up DMN_STOPPED_COLLECTING\n");
          PostNotice(dm::DMN_STOPPED_COLLECTING);
          m_bStopTimerArmed = false;
        }
        m_bCollecting = false;
      }
      continue;
    }
    Dispatch(msg);
  }
}

void DataManager::PostNotice(std::uint32_t code) {
  DataGuard g(*this);
  DQueue* q = m_pNotifyQueue;
  if (!q) return;
  // When memory runs out the notice is dropped; the callers do not depend on it being sent.
  if (DMsg* m = new (std::nothrow) DMsg(code, 0, GetInputQueue(), q, 0)) q->Post(m);
}

// The result tells whether there is a collector, not whether the message arrived. A successful
// PostMsg passes the message on; after a failed one it is still owned here and is released.
bool DataManager::PostToCollector(std::uint32_t code) {
  DataGuard g(*this);
  if (!m_pCollector) return false;
  DMsg* m = new (std::nothrow) DMsg(code, 0, GetInputQueue(), m_pCollector->GetInputQueue(), 0);
  if (m && m_pCollector->PostMsg(m) != 0) m->Release();
  return true;
}

// Handles one message on the task's thread and releases it at the end. The cases therefore leave
// by break and never return early, and a handler that wants to keep an object takes it out of the
// message first.
void DataManager::Dispatch(DMsg* msg) {
  const std::uint32_t code = msg->m_nId;
  switch (code) {
    case DCN_NEW_DATA:
      if (auto* dmsg = dynamic_cast<DataMsg*>(msg)) {
        HandleNewDataScan(dmsg);
      } else {
        PrintOut("Error: HandleNewDataScan() received a non-ScanInfo object\n");
      }
      break;
    case DCN_STOPPED_COLLECTING:
      // Only arms the quiet period in TaskEntry. Scans still in the chain produce replies, and
      // each reply puts the stop report off, so it follows the data.
      m_bStopTimerArmed = true;
      break;
    case DCN_SHUTDOWN_REQUEST:
      PostNotice(dm::DMN_SHUTDOWN_REQUEST);
      m_bStopTimerArmed = true;
      break;
    case DCN_SHUTDOWN_BAT_CRITICAL:
      PostNotice(dm::DMN_SHUTDOWN_BAT_CRITICAL);
      m_bStopTimerArmed = true;
      break;
    case DCN_SPLTECH_CHANGED:
      PostNotice(dm::DMN_SPLTECH_CHANGED);
      break;
    case DCN_CONNECTION_LOST: {
      DataGuard g(*this);
      m_bCollecting = false;
      m_nDState = DState_Idle;
      PostNotice(dm::DMN_CONNECTION_LOST);
      break;
    }
    case DCN_CONNECTION_REGAINED:
      PostNotice(dm::DMN_CONNECTION_REGAINED);
      break;
    case DM_GET_SINGLE_SCAN:
      TraceOut("DataManager Msg: DM_GET_SINGLE_SCAN\n");
      if (!PostToCollector(DC_GET_SINGLE_SCAN)) TraceOut("Error: No DataCollector defined\n");
      break;
    case DM_IGNORED_2011:
      break;
    case DM_START_SCANNING:
    case DM_RESTART_SCANNING: {
      TraceOut("DataManager Msg: DM_START_SCANNING\n");
      DataGuard g(*this);
      if (!m_pCollector) {
        TraceOut("Error: No DataCollector defined\n");
        break;
      }
      // Whoever starts the collect receives the later notices. Setting the queue, posting the
      // command and setting the flag happen under one lock, so other threads see all of it or
      // none.
      m_pNotifyQueue = msg->m_pReplyQueue;
      PostToCollector(code == DM_START_SCANNING ? DC_START_COLLECTING : DC_RESTART_COLLECTING);
      m_bCollecting = true;
      break;
    }
    case DM_STOP_SCANNING: {
      TraceOut("DataManager Msg: DM_STOP_SCANNING\n");
      DataGuard g(*this);
      if (!m_pCollector) {
        TraceOut("Error: No DataCollector defined\n");
        break;
      }
      // A stop without a running collect is ignored. The collecting flag stays set here; it falls
      // when the quiet period after the collector's stop notice has passed.
      if (m_bCollecting) {
        m_pNotifyQueue = msg->m_pReplyQueue;
        PostToCollector(DC_STOP_COLLECTING);
      }
      break;
    }
    case FILTER_MSG_DONE:
      if (auto* fmsg = dynamic_cast<DFilterMsg*>(msg)) {
        ProcessingDone(fmsg);
      } else {
        PrintOut("DataManager Msg: 0x%02X\n", code);
      }
      break;
    default:
      PrintOut("DataManager Msg: 0x%02X\n", code);
      break;
  }
  ReleaseMessage(msg);
}

// Reads the collect id, mode and state from the scan's MetaVals. A value that is missing leaves
// the caller's default in place. A negative mode and an unset state are replaced by Default and
// Collecting and also written back, so later readers of the same MetaVals see the values used
// here.
void DataManager::ReadCollectInfo(MetaVals* meta, std::uint32_t* id, std::int32_t* mode,
                                  std::int32_t* state) {
  if (!meta) return;
  auto mg = LockValList(meta);
  std::int32_t v = 0;
  if (meta->GetSettingInt(MKEY_GEN_COLLECT_ID, &v) == 0) *id = static_cast<std::uint32_t>(v);
  if (meta->GetSettingInt(MKEY_GEN_COLLECT_MODE, &v) == 0) {
    *mode = v;
    if (v < 0) {
      *mode = DmCollect_Default;
      meta->SetSettingInt(MKEY_GEN_COLLECT_MODE, *mode);
    }
  }
  if (meta->GetSettingInt(MKEY_GEN_COLLECT_STATE, &v) == 0) {
    *state = v;
    if (v == DState_NotSet) {
      *state = DState_Collecting;
      meta->SetSettingInt(MKEY_GEN_COLLECT_STATE, *state);
    }
  }
}

// Delivers a status that came without a scan: it is wrapped in a new ScanInfo and sent to the
// registrants, without block or filter. The object's reference is used up on every path.
std::int32_t DataManager::HandleStatusOnly(GenericData* object) {
  if (object->GetType() != DATATYPE_METAVALS) {
    PrintOut("Error: HandleNewDataScan() received a non-ScanInfo object\n");
    object->Release();
    return -1;
  }
  auto* meta = static_cast<MetaVals*>(object);
  ScanInfo* si = ScanInfoAllocator::Instance().Alloc();
  if (!si) {
    ScanFinished(meta);
    meta->Release();
    return -1;
  }
  si->SetScanNum(meta->GetScanNum());
  // The ScanInfo takes over the reference to the MetaVals, which is why only the failure path
  // above releases them. Releasing the ScanInfo at the end then covers both.
  si->SetMetaVals(meta);
  AddHostMemoryInfo(si);
  ScanFinished(meta);
  NotifyScanInfo(si, m_nGeneration.load());
  AddToPullList(si);
  si->Release();
  return 0;
}

// Gives back the flow slot of a message that never reached HandleNewDataScan, such as one still
// queued at destruction. Without it the count of scans under way would stay too high.
void DataManager::EndScanFlow(const DataMsg* msg) {
  if (msg->m_lValue2 & DC_SCAN_COUNTED) m_ScanFlow.Leave();
}

// First station of a scan: takes it out of the message, gives it a block and starts it at the
// first usable node of the chain. Returns -1 for a wrong object or when no block could be had,
// otherwise 0.
std::int32_t DataManager::HandleNewDataScan(DataMsg* msg) {
  // The message's objects are taken out: whatever they hold passes here.
  GenericData* object = msg->m_pObject;
  GenericData* second = msg->m_pObject2;
  msg->m_pObject = nullptr;
  msg->m_pObject2 = nullptr;
  // A scan that holds a flow slot gives it back when its ScanInfo goes back
  // to its pool: once the chain, the registrants and the application have
  // all released it. So the bound covers the delivery to the application
  // too, however slow its callbacks.
  const bool counted = (msg->m_lValue2 & DC_SCAN_COUNTED) != 0;
  // With the flag cleared, ReleaseMessage does not give the same slot back a second time. From
  // here every path either leaves the flow itself or lets the ScanInfo hold the slot.
  msg->m_lValue2 &= ~DC_SCAN_COUNTED;
  if (!object && second) {
    const std::int32_t r = HandleStatusOnly(second);
    if (counted) m_ScanFlow.Leave();
    return r;
  }
  if (!object || object->GetType() != DATATYPE_SCANINFO) {
    PrintOut("Error: HandleNewDataScan() received a non-ScanInfo object\n");
    if (object) object->Release();
    if (counted) m_ScanFlow.Leave();
    return -1;
  }
  auto* si = static_cast<ScanInfo*>(object);
  if (counted) si->HoldFlowSlot(&m_ScanFlow);
  MetaVals* meta = si->GetMetaVals();

  // These defaults stay when the scan has no MetaVals. Id 0 then cannot end Waiting for a collect
  // numbered 1 or more.
  std::uint32_t id = 0;
  std::int32_t mode = DmCollect_Default;
  std::int32_t state = DState_Idle;
  ReadCollectInfo(meta, &id, &mode, &state);
  {
    DataGuard g(*this);
    if (m_nDState == DState_Waiting && id >= m_nCollectId) {
      TraceOut("+++ ND: Going from DState_Waiting to DState_Collecting\n");
      m_nDState = DState_Collecting;
    }
  }
  if (!(msg->m_lValue2 & DC_SCAN_FIRST_ITEM))
    TraceOut("Error: HandleNewDataScan() called w/o bFirstItemInScan set\n");
  if (!(msg->m_lValue2 & DC_SCAN_LAST_ITEM))
    TraceOut("Error: HandleNewDataScan() called w/o bLastItemInScan set\n");

  std::uint32_t singles = 0, complete = 0, partial = 0;
  si->GetTypeMasks(&singles, &complete, &partial);
  std::uint32_t subtype = SUBTYPE_SINGLET;
  // Coadds made by the instrument tell their progress by counts: 8 of 16 scans makes the subtype a
  // partial coadd, 16 of 16 a complete one. A scan without such data counts as a singlet.
  if (complete) {
    std::int32_t inCoadd = 0, count = 0;
    si->GetCoaddInfo(&inCoadd, nullptr, &count);
    subtype = inCoadd == count ? SUBTYPE_COMPLETE_COADD : SUBTYPE_PARTIAL_COADD;
  }

  if (!meta) {
    PrintOut("Warning: DM: Allocating new MetaVals object\n");
    // The ScanInfo takes over the new object. If the pool has none, meta stays null, which the
    // calls below accept.
    if (MetaVals* fresh = MetaValsAllocator::Instance().Alloc(-1)) si->SetMetaVals(fresh);
    meta = si->GetMetaVals();
  }

  DataBlock* block = NewDataBlock();
  if (!block) {
    // Without a block the scan cannot travel the chain; it is delivered as
    // it came.
    TraceOut("Error: DM: Could not get a DataBlock\n");
    AddHostMemoryInfo(si);
    std::int32_t now = UpdateCollectState(meta, mode, state, subtype);
    DeliverScan(si, meta, mode, now, nullptr);
    si->Release();
    return -1;
  }
  // Scans follow each other into the chain: its filters work side by side
  // until it is empty again, also on a scan that is left alone meanwhile.
  if (m_ActiveBlocks.size() > 1) m_bScansOverlap = true;
  block->SetSubType(subtype);
  // Each block holds its own reference to the chain it was started on; ReleaseDataBlock gives it
  // back.
  if (m_pChain) m_pChain->AddRef();
  block->SetFilterChain(m_pChain);
  // Fixed at entry, so the notices carry the generation the scan entered under even if
  // ApplyNotificationChanges runs while it is in the chain.
  block->SetGeneration(m_nGeneration.load());
  block->SetCollectState(state);
  block->SetScanInfo(si);  // the block takes over the message's reference

  // The scan's state is written before a filter has its MetaVals: a filter
  // may write into them as soon as the request is posted.
  const std::int32_t now = UpdateCollectState(meta, mode, state, subtype);

  bool started = false;
  GenericData* source = nullptr;
  GenericData* reference = nullptr;
  // -1 lets the search begin before the first node.
  std::int32_t position = -1;
  Filter* filter = GetNextFilter(si, &source, &reference, &position, mode);
  if (filter && source) {
    block->SetChainPos(position);
    started = SendToFilter(filter, source, reference, block, meta, si);
  } else if (source) {
    source->Release();
  }
  // Reading the host's memory figures takes tens of microseconds (two /proc
  // files) when the last reading is too old, so they are added once the
  // first step is handed on: a filter's thread works on it meanwhile (a lone
  // scan's first step has been made here by now; its reply waits in the
  // queue). This thread alone delivers the scan, after this.
  AddHostMemoryInfo(si);
  // Either no filter applies or the request could not be handed over. The scan then goes out with
  // what it brought, and the release of the block ends the ScanInfo reference too, so si and meta
  // must not be used after it.
  if (!started) {
    DeliverScan(si, meta, mode, now, block);
    ReleaseDataBlock(block);
  }
  return 0;
}

// Finds the next node whose input object the scan really holds and, where the node needs one,
// whose reference object exists. On success the caller owns a reference to the source but none to
// the reference object, and position names the node found. On null both objects are null.
Filter* DataManager::GetNextFilter(ScanInfo* si, GenericData** source, GenericData** reference,
                                   std::int32_t* position, std::int32_t mode) {
  *source = nullptr;
  *reference = nullptr;
  if (!si || !m_pChain) return nullptr;
  FilterQuery query;
  si->GetTypeMasks(&query.presentS, &query.presentC, &query.presentX);
  query.position = *position;
  for (;;) {
    FilterQueryResult node;
    Filter* filter = m_pChain->FindNext(query, &node);
    if (!filter) return nullptr;
    *position = node.position;
    // The search goes on from the node just found; with the old position FindNext would return the
    // same node again and the loop would not end.
    query.position = node.position;
    GenericData* src = si->FindObject(node.inS, node.inC);
    if (!src) continue;
    if (node.refType == 0) {
      *source = src;
      return filter;
    }
    GenericData* ref = GetReferenceObject(static_cast<std::int32_t>(node.refType), mode);
    if (ref) {
      *source = src;
      *reference = ref;
      return filter;
    }
    // FindObject returned the source with a reference, which has to be given back before the node
    // is skipped for lack of its reference object.
    src->Release();
  }
}

// Hands one step to a filter, on this thread or on its own. The source's reference is used up in
// every case: by the message, or here when the message cannot be allocated. After false the caller
// still has the scan and has to deliver it; after true the message belongs to the filter.
bool DataManager::SendToFilter(Filter* filter, GenericData* source, GenericData* reference, DataBlock* block,
                               MetaVals* meta, ScanInfo* si) {
  auto* msg = new (std::nothrow) DFilterMsg(GetInputQueue(), source, reference, block, meta, si);
  if (!msg) {
    if (source) source->Release();
    return false;
  }
  // A scan alone in the chain has its step made here: no thread to wake,
  // no second one to wait for. Its reply still goes through this task's
  // queue, behind whatever has arrived meanwhile, as a filter's thread would
  // have posted it.
  if (ConvertHere(source, reference) && filter->TryConvertHere(msg)) return true;
  if (filter->PostRequest(msg) != 0) {
    msg->Release();
    return false;
  }
  return true;
}

// True when making the step on this thread delays nobody.
bool DataManager::ConvertHere(const GenericData* source, const GenericData* reference) const {
  // The overlap flag outlasts the moment of overlap. If scans 1 and 2 were in the chain together
  // and scan 1 has left, one block remains, yet scan 2 goes on with the filters' threads until the
  // list is empty.
  if (m_ActiveBlocks.size() != 1 || m_bScansOverlap) return false;
  // A scan already waiting here is taken into the chain at once, while a
  // filter's thread makes this step.
  const auto waitingScan = [](const void* entry) {
    return static_cast<const DMsg*>(entry)->m_nId == DCN_NEW_DATA;
  };
  if (GetInputQueue()->AnyEntry(waitingScan)) return false;
  // An object being read or written elsewhere would hold this thread, and
  // with it every message queued here, for as long as the other side keeps
  // it: such a step waits on the filter's thread instead.
  const auto idle = [](const GenericData* o) { return !o || o->GetAccessState() == ACCESS_IDLE; };
  return idle(source) && idle(reference);
}

// Handles a filter's reply: settles the source and result, derives the result's subtype, then
// sends the scan to the next node or delivers it. Ends with a released block unless the scan was
// sent on.
std::int32_t DataManager::ProcessingDone(DFilterMsg* msg) {
  std::int32_t status = msg->m_lParam;
  // The coadder's truncation notice: a dropped partial coadd and the block
  // of an earlier scan. The result goes with the message.
  if (status == FILTER_STATUS_COADD_TRUNCATED) return 0;
  DataBlock* block = msg->GetBlock();
  if (!block) {
    TraceOut("Error: DM::ProcessingDone(): DataBlock pointer is NULL\n");
    return -1;
  }
  bool known = false;
  // The block and ScanInfo pointers in the message are not owned. Only a block still in the list
  // proves that they are alive, so the test has to come before the first use of either.
  for (DataBlock* b : m_ActiveBlocks) known = known || b == block;
  if (!known) {
    TraceOut("Error: DM::ProcessingDone(): DataBlock not in processing\n");
    return -1;
  }
  ScanInfo* si = msg->m_pScanInfo;
  MetaVals* meta = msg->m_pMetaVals;

  std::uint32_t id = 0;
  std::int32_t mode = DmCollect_Default;
  std::int32_t state = DState_Collecting;
  ReadCollectInfo(meta, &id, &mode, &state);

  std::uint32_t instrumentSingles;
  {
    DataGuard g(*this);
    instrumentSingles = m_Avail.instS;
  }
  // The scan width is steered here only when the instrument does not deliver Igrams itself. The
  // call may turn the status into OK, so it comes before all tests of the status below.
  if (!(instrumentSingles & DATATYPE_IGRAM)) CheckScanMode(&status, meta);

  GenericData* source = msg->TakeSource();
  GenericData* result = msg->TakeResult();
  // Chooses the mask by the source's own kind, singlet or coadd. A source whose type is in the
  // mask is attached to the result; any other is only counted, which lets it go as soon as this
  // step is done.
  auto keepSource = [&](GenericData* src) {
    const std::uint32_t mask = (src->GetSubType() & SUBTYPE_SINGLET)
                                   ? m_nSaveSourcesS.load(std::memory_order_relaxed)
                                   : m_nSaveSourcesC.load(std::memory_order_relaxed);
    return (mask & src->GetType()) != 0;
  };
  if (source) {
    if (status == FILTER_STATUS_REJECTED) {
      // The count does not yet hold this reject. With 98 counted, 98 + 1 is below 100 and the
      // coadd goes on; with 99 the sum reaches 100 and it is given up. A reject without any result
      // takes the same way out.
      if (!result || result->GetRejectCount() + 1 >= kRejectLimit) {
        TraceOut("Error: DM::ProcessingDone(): Exceeded Reject limit\n");
        if (result) result->Release();
        if (m_pChain) {
          if (Filter* coadder = m_pChain->FindFilter("IgramCoadder")) coadder->Reset();
        }
        if (si) {
          // A scan given up here leaves the chain early: the registrants are told of the rejected
          // ScanInfo, and no further node sees it.
          si->SetDataState(DATASTATE_REJECTED);
          NotifyScanInfo(si, block->GetGeneration());
        }
        source->Release();
        ReleaseDataBlock(block);
        return 0;
      }
      if (keepSource(source))
        result->AddReject(source);
      else
        result->CountReject();
    } else if (result) {
      if (keepSource(source))
        result->AddSource(source);
      else
        result->CountSource();
    }
  }
  // Has to precede the search for the next filter, which looks for its input among the objects
  // held by the ScanInfo.
  if (result && si) si->AddSource(result);

  if (si) {
    std::int32_t details = 0;
    if (meta) {
      auto mg = LockValList(meta);
      if (meta->GetStatusInt(MKEY_GEN_DATASTATE_DETAILS, &details) != 0) details = 0;
    }
    if (status == FILTER_STATUS_REJECTED) {
      si->SetDataState(DATASTATE_REJECTED);
      si->SetDataStateDetails(details);
    } else if (status >= 0 && source && source->GetDataState() == DATASTATE_VALID && details != 0) {
      si->SetDataStateDetails(details);
    }
  }
  // The failure codes have the top bit set and so are negative as int32; they leave the collect
  // state alone.
  if (status >= 0 && result)
    block->SetCollectState(UpdateCollectState(meta, mode, state, result->GetSubType()));

  if (result) {
    if (meta) {
      std::int32_t res = 0;
      auto mg = LockValList(meta);
      if (meta->GetSettingInt(MKEY_GEN_RES, &res) == 0) result->SetResolution(res);
    }
    // The result's subtype follows from what it was made of.
    std::uint32_t r = result->GetSubType();
    // The block carries the highest subtype its scan has reached so far. A result at or above it
    // raises the block; one below it is an object derived from earlier data, and takes its kind
    // from its source.
    std::uint32_t b = block->GetSubType();
    constexpr std::uint32_t kPartial = SUBTYPE_PARTIAL_COADD | SUBTYPE_PARTIAL_DESC_COADD;
    constexpr std::uint32_t kComplete = SUBTYPE_COMPLETE_COADD | SUBTYPE_COMPLETE_DESC_COADD;
    if (r == 0) {
      TraceOut("DM: Object had no subtype defined\n");
    } else if (r >= b) {
      b = r;
    } else if (source) {
      const std::uint32_t s = source->GetSubType();
      if (s & kPartial) {
        // Data made from a partial coadd, for example a beam computed from a partly coadded Igram,
        // is marked as descended from it, and so is the block.
        r = b = SUBTYPE_PARTIAL_DESC_COADD;
      } else if (s & kComplete) {
        r = b = SUBTYPE_COMPLETE_DESC_COADD;
      } else if (s & SUBTYPE_SINGLET) {
        // Made from a single scan although the block already stands higher: the result stays a
        // singlet and the block keeps its subtype.
        r = SUBTYPE_SINGLET;
      } else {
        TraceOut("DM: Unexpected DataSubType found [1] (0x%08X)\n", s);
      }
    } else {
      TraceOut("DM: No source, so deriving subtype from previous\n");
      if (b & kPartial) {
        r = b = SUBTYPE_PARTIAL_DESC_COADD;
      } else if (b & kComplete) {
        r = b = SUBTYPE_COMPLETE_DESC_COADD;
      } else {
        TraceOut("DM: Unexpected DataSubType found [2] (0x%08X)\n", b);
      }
    }
    result->SetSubType(r);
    block->SetSubType(b);
    // Single results keep the scan number of what they were made from. Results of coadding nodes
    // keep the number they already have.
    if (m_pChain && m_pChain->GetNodeOutputKind(block->GetChainPos()) == SUBTYPE_SINGLET)
      result->SetScanNum(source ? source->GetScanNum() : kNoSourceScanNum);
  }
  // The last use of the source is the scan number above, so its reference can go now.
  if (source) source->Release();

  bool sent = false;
  if (si) {
    GenericData* next = nullptr;
    GenericData* reference = nullptr;
    // The search resumes after the node that has just replied.
    std::int32_t position = block->GetChainPos();
    if (Filter* filter = GetNextFilter(si, &next, &reference, &position, mode)) {
      if (next) {
        block->SetChainPos(position);
        sent = SendToFilter(filter, next, reference, block, meta, si);
      } else {
        TraceOut("Error: DM skipped filter due to lack of source data\n");
      }
    }
  }
  // The reference taken from the message ends here; the ScanInfo holds the result from AddSource
  // on.
  if (result) result->Release();
  if (sent) return 0;

  if (si) {
    DeliverScan(si, meta, mode, state, block);
  } else {
    PrintOut("Error: ProcessingDone(): pScanInfo = 0\n");
  }
  ReleaseDataBlock(block);
  return 0;
}

// Works out the collect state for a scan, writes it into the MetaVals and returns it. Example: a
// scan in Collecting whose result is a complete coadd becomes Complete. At its next reply
// ReadCollectInfo reads Complete, which falls to the last branch and stays, so later steps do not
// turn it back.
std::int32_t DataManager::UpdateCollectState(MetaVals* meta, std::int32_t mode, std::int32_t state,
                                             std::uint32_t subtype) {
  std::int32_t out;
  {
    DataGuard g(*this);
    // Done applies to every scan that follows, whatever its own state says, until StartNewCollect
    // or a lost connection sets another state.
    if (m_nDState == DState_Done) {
      out = DState_Done;
    } else if (m_nDState == DState_Complete) {
      if (state == DState_Complete) {
        out = DState_Complete;
      } else if (mode == DmCollect_Sample || mode == DmCollect_Background ||
                 mode == DmCollect_SampleWithReference) {
        m_nDState = DState_Done;
        out = DState_Done;
      } else {
        m_nDState = (subtype & SUBTYPE_PARTIAL_COADD) ? DState_Partial : DState_Collecting;
        out = m_nDState;
      }
    } else if (state == DState_Collecting || state == DState_Partial) {
      if (subtype & SUBTYPE_PARTIAL_COADD)
        out = DState_Partial;
      else if (subtype & SUBTYPE_COMPLETE_COADD)
        out = DState_Complete;
      else
        out = DState_Collecting;
    } else {
      out = state;
    }
  }
  if (meta) {
    auto mg = LockValList(meta);
    meta->SetSettingInt(MKEY_GEN_COLLECT_STATE, out);
  }
  return out;
}

// Keeps the finished coadds of a scan for later use: sample modes fill the sample slots,
// Background the slots from which GetReferenceObject serves. Other modes and unfinished scans
// change nothing.
void DataManager::StoreReferenceObjects(ScanInfo* si, std::int32_t mode, std::int32_t state) {
  if (!si || state != DState_Complete) return;
  std::uint32_t singles = 0, complete = 0, partial = 0;
  si->GetTypeMasks(&singles, &complete, &partial);
  // Takes the scan's complete coadd of `type` into `slot`.
  auto replace = [&](GenericData*& slot, std::uint32_t type) {
    if (!(complete & type)) return;
    GenericData* found = nullptr;
    const std::int32_t n = si->GetSourceCount();
    for (std::int32_t i = 0; i < n && !found; ++i) {
      GenericData* o = si->GetSource(i);
      if (o && o->GetType() == type &&
          (o->GetSubType() & (SUBTYPE_COMPLETE_COADD | SUBTYPE_COMPLETE_DESC_COADD)) &&
          !(o->GetSubType() & SUBTYPE_SINGLET))
        found = o;
    }
    if (!found) return;
    // The slot's own reference is added before the object can be seen in it. The old object is
    // released after the lock is dropped, so its clean-up holds up no one.
    found->AddRef();
    GenericData* old;
    {
      DataGuard g(*this);
      old = slot;
      slot = found;
    }
    if (old) old->Release();
  };
  if (mode == DmCollect_Sample || mode == DmCollect_SampleWithReference) {
    replace(m_pSpectrumSample, DATATYPE_SPECTRUM);
    replace(m_pSBeamSample, DATATYPE_SBEAM);
    replace(m_pMiniSBeamSample, DATATYPE_MINISBEAM);
  } else if (mode == DmCollect_Background) {
    replace(m_pSBeamBk, DATATYPE_SBEAM);
    replace(m_pMiniSBeamBk, DATATYPE_MINISBEAM);
  }
}

// Switches the instrument between wide and normal scanning as the centerburst is lost and found. A
// handled status becomes OK, so the rest of ProcessingDone treats the reply as a plain success.
void DataManager::CheckScanMode(std::int32_t* status, MetaVals* meta) {
  if (*status == FILTER_STATUS_CB_LOST) {
    TraceOut("*** Changing to Wide Scan mode (4-wavenumber)***\n");
    m_bWideScan = true;
    if (meta) {
      auto mg = LockValList(meta);
      std::int32_t mode = 0;
      // Remembers the mode in force, to be written back when the centerburst returns. If the scan
      // does not name one, the last remembered mode stays.
      if (meta->GetSettingInt(MKEY_HW_SERVO_MODE, &mode) == 0) m_nSavedServoMode = mode;
    }
    // Only the normal servo mode is replaced by the wide one. In another mode the instrument is
    // left as it is, though the wide flag is set all the same.
    if (m_nSavedServoMode == ServoMode_Normal) {
      std::int32_t wide = ServoMode_Wide;
      SetHwVal(MKEY_HW_SERVO_MODE, &wide, sizeof wide, kServoWriteFlags);
    } else {
      TraceOut("***   not sending ServoMode_Wide to firmware\n");
    }
    *status = FILTER_STATUS_OK;
  } else if (*status == FILTER_STATUS_CB_FOUND && m_bWideScan) {
    TraceOut("*** Changing to Normal Scan mode (%d-wavenumber)***\n", m_nNormalScanRes);
    m_bWideScan = false;
    std::int32_t mode = m_nSavedServoMode;
    SetHwVal(MKEY_HW_SERVO_MODE, &mode, sizeof mode, kServoWriteFlags);
    *status = FILTER_STATUS_OK;
  }
}

// Collects notices and posts them queue by queue, so a queue with several objects of one scan gets
// them in one PostMany. It has fixed storage and no destructor that posts: the owner has to call
// Post at the end or the last notices are not sent.
class DataManager::NoticeBatch {
 public:
  void Add(DQueue* queue, void* msg) {
    // A full batch is posted first, so more than 64 notices need no more room and each queue still
    // gets its own in order.
    if (m_n == kMax) Post();
    m_items[m_n++] = {queue, msg};
  }
  // Each queue's notices in one post, in the order they were added.
  void Post() {
    void* batch[kMax];
    for (std::size_t i = 0; i < m_n; ++i) {
      DQueue* q = m_items[i].queue;
      // An entry with a null queue went out in an earlier round. With items for queues A, B, A the
      // first round posts two messages to A and clears both, the second posts one to B, the third
      // finds nothing.
      if (!q) continue;
      std::size_t n = 0;
      for (std::size_t j = i; j < m_n; ++j) {
        if (m_items[j].queue != q) continue;
        batch[n++] = m_items[j].msg;
        m_items[j].queue = nullptr;
      }
      q->PostMany(batch, n);
    }
    m_n = 0;
  }

 private:
  static constexpr std::size_t kMax = 64;
  struct Item {
    DQueue* queue;
    void* msg;
  };
  Item m_items[kMax];
  std::size_t m_n = 0;
};

// Sends the object to each queue registered for its type and at least one of its subtype bits.
// Each notice owns a reference of its own, given back here if the message cannot be made. Without
// a batch the notice is posted at once.
void DataManager::NotifyDataRegistrant(GenericData* object, std::int32_t generation, NoticeBatch* batch) {
  if (!object) {
    TraceOut("Error: DM::NotifyDataRegistrant(): Received NULL pData\n");
    return;
  }
  const std::uint32_t type = object->GetType();
  const std::uint32_t subtype = object->GetSubType();
  DataGuard g(*this);
  auto range = m_Registrations.equal_range(type);
  for (auto it = range.first; it != range.second; ++it) {
    const Registration& r = it->second;
    if (!(r.subtypes & subtype)) continue;
    // A null queue and the reserved value stand for registrations that count as a demand for the
    // type but receive no messages.
    if (!r.queue || reinterpret_cast<std::uintptr_t>(r.queue) == DM_RESERVED_QUEUE) continue;
    object->AddRef();
    auto* m =
        new (std::nothrow) DataMsg(dm::DMN_NEW_DATA, 0, GetInputQueue(), object, nullptr, generation, 0);
    if (!m) {
      object->Release();
      continue;
    }
    m->m_pDestQueue = r.queue;
    if (batch)
      batch->Add(r.queue, m);
    else
      r.queue->Post(m);
  }
}

void DataManager::NotifyScanInfo(ScanInfo* si, std::int32_t generation) {
  if (!si) return;
  // Gathered and posted under the data lock: a queue stays registered, and
  // so alive, while it is held.
  DataGuard g(*this);
  NoticeBatch batch;
  // The ScanInfo goes first, then its MetaVals, then the objects, and a queue registered for
  // several of them receives them in that order.
  NotifyDataRegistrant(si, generation, &batch);
  if (MetaVals* meta = si->GetMetaVals()) NotifyDataRegistrant(meta, generation, &batch);
  const std::int32_t n = si->GetSourceCount();
  for (std::int32_t i = 0; i < n; ++i) {
    if (GenericData* o = si->GetSource(i)) NotifyDataRegistrant(o, generation, &batch);
  }
  batch.Post();
}

void DataManager::AddToPullList(ScanInfo* si) {
  if (!si) PrintOut("Error: AddToPullList(): pScanInfo = 0\n");
  // The pull list is not enabled: nothing is queued.
}

// Last station of a scan. The stored objects are replaced before the notices go out, so a receiver
// that reacts to one already meets the new ones. Without a block the current generation is used.
void DataManager::DeliverScan(ScanInfo* si, MetaVals* meta, std::int32_t mode, std::int32_t state,
                              const DataBlock* block) {
  ScanFinished(meta);
  StoreReferenceObjects(si, mode, state);
  NotifyScanInfo(si, block ? block->GetGeneration() : m_nGeneration.load());
  AddToPullList(si);
}

void DataManager::ScanFinished(MetaVals* meta) {
  DataGuard g(*this);
  if (m_pCollector) m_pCollector->ScanFinished(meta);
}

// Adds the new block to the list of active scans, which ProcessingDone checks and whose length
// ConvertHere uses. Returns null, with nothing left behind, when the pool or the list has no room.
DataBlock* DataManager::NewDataBlock() {
  DataBlock* block = DataBlockAllocator::Instance().Alloc();
  if (!block) return nullptr;
  DataGuard g(*this);
  try {
    m_ActiveBlocks.push_back(block);
  } catch (const std::bad_alloc&) {
    block->Release();
    return nullptr;
  }
  return block;
}

// Takes the scan out of the chain; a block not in the list is ignored. The list is changed under
// the lock because GetActiveBlockCount reads it from other threads, while the task itself, which
// makes the changes, reads it without.
void DataManager::ReleaseDataBlock(DataBlock* block) {
  for (auto it = m_ActiveBlocks.begin(); it != m_ActiveBlocks.end(); ++it) {
    if (*it != block) continue;
    {
      DataGuard g(*this);
      m_ActiveBlocks.erase(it);
    }
    // Once the chain is empty, the next lone scan may have its steps made on the task's thread
    // again.
    if (m_ActiveBlocks.empty()) m_bScansOverlap = false;
    FilterChain* chain = block->GetFilterChain();
    block->SetFilterChain(nullptr);
    if (chain) chain->Release();
    block->Release();
    return;
  }
}

}  // namespace nalto
