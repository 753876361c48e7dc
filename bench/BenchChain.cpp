#include "BenchChain.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "BenchCollector.h"
#include "BenchScans.h"
#include "BenchThreadCpu.h"
#include "CollectorMessages.h"
#include <nalto/CommType.h>
#include <nalto/DMsg.h>
#include "DataCollector.h"
#include "DataManager.h"
#include "DataManagerMessages.h"
#include <nalto/InstrumentRecords.h>
#include "DataMsg.h"
#include <nalto/DataTypes.h>
#include <nalto/GenericData.h>
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/ScanInfo.h>
#include "Tick.h"

namespace nalto {

namespace {

// Every type the emulator channel offers, as singles and as coadds.
constexpr std::uint32_t kAllTypes = 0xEF5F;
constexpr std::uint32_t kAllSubTypes = SUBTYPE_SINGLET | SUBTYPE_ANY_COADD;
// Ends the receiver thread.
constexpr std::uint32_t kReceiverExit = 2;
constexpr std::int32_t kBackgroundCoadds = 2;

}  // namespace

std::int32_t BenchChain::CoaddCount() {
  std::int32_t n = 0;
  return BenchScans::EmulatorSettings().GetSettingInt(MKEY_GEN_COADD_COUNT, &n) == 0 && n > 0 ? n : 8;
}

std::int64_t BenchNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

BenchChain::BenchChain(Source source)
    : m_source(source),
      m_postNs(kMaxScans, 0),
      m_doneNs(kMaxScans, 0),
      m_types(kMaxScans, 0),
      m_cpuNs(kMaxScans, -1) {
  BenchScans::EmulatorSettings();  // made before the data manager exists
  m_receiver = std::thread([this] { Receive(); });
  m_pDm = new DataManager();
  if (m_pDm->Init() != 0) {
    std::snprintf(m_szError, sizeof m_szError, "DataManager::Init failed");
    return;
  }
  if (source == Source::Bench) {
    m_pCollector = new BenchCollector();
    if (m_pDm->AttachCollector(m_pCollector) != 0) {
      delete m_pCollector;
      m_pCollector = nullptr;
      std::snprintf(m_szError, sizeof m_szError, "AttachCollector failed");
      return;
    }
  } else if (m_pDm->Connect(CommType_Emulator, nullptr) != 0) {
    std::snprintf(m_szError, sizeof m_szError, "Connect(emulator) failed");
    return;
  }
  if (m_pDm->Open() != 0) {
    std::snprintf(m_szError, sizeof m_szError, "DataManager::Open failed");
    return;
  }
  m_pDm->RegisterDataNotifications(&m_queue, kAllTypes, kAllSubTypes);
  m_pDm->ApplyNotificationChanges();
  const bool background = source == Source::Bench ? CollectBackground() : CollectBackgroundFromEmulator();
  if (!background) return;
  m_bReady = true;
}

BenchChain::~BenchChain() {
  if (m_source == Source::Emulator) {
    StopEmulator();
  } else {
    // Every scan in flight is finished first, so that the data manager's
    // destruction (which empties the pools) meets no object still in use.
    WaitFinished(m_nPosted, 30000);
  }
  delete m_pDm;
  m_queue.Post(new DMsg(kReceiverExit, 0, nullptr, &m_queue, 0));
  m_receiver.join();
}

bool BenchChain::CollectBackground() {
  m_pCollector->SetCoaddCount(kBackgroundCoadds);
  m_pDm->StartNewCollect(DmCollect_Background);
  // The reference is stored when the complete coadd comes out; a scan or two
  // may be rejected while the coadd settles, so allow a few more.
  for (std::int32_t i = 0; i < 10 * kBackgroundCoadds && m_nCompleteSBeams.load() == 0; ++i) {
    if (Post() < 0) {
      std::snprintf(m_szError, sizeof m_szError, "could not post a scan");
      return false;
    }
    if (!WaitFinished(m_nPosted)) {
      std::snprintf(m_szError, sizeof m_szError, "background scan %d not finished", i);
      return false;
    }
  }
  if (m_nCompleteSBeams.load() == 0) {
    std::snprintf(m_szError, sizeof m_szError, "no background after %d scans", m_nPosted);
    return false;
  }
  m_pCollector->SetCoaddCount(CoaddCount());
  m_pDm->StartNewCollect(DmCollect_Default);
  return true;
}

bool BenchChain::SetEmulatorCoaddCount(std::int32_t count) {
  return m_pDm->SetHwVal(MKEY_GEN_COADD_COUNT, &count, sizeof count, DC_HWVAL_COMMIT) == 0;
}

bool BenchChain::CollectBackgroundFromEmulator() {
  if (!SetEmulatorCoaddCount(kBackgroundCoadds)) {
    std::snprintf(m_szError, sizeof m_szError, "could not set the emulator's coadd count");
    return false;
  }
  m_pDm->StartNewCollect(DmCollect_Background);
  m_pDm->PostMsg(new DMsg(DM_START_SCANNING, 0, &m_queue, m_pDm->GetInputQueue(), 0));
  m_bScanning = true;
  // Two scans a second: a background of two scans (and a rejection or two)
  // takes a few seconds.
  const std::uint32_t start = GetTickMs();
  while (m_nCompleteSBeams.load() == 0) {
    if (GetTickMs() - start > 20000) {
      std::snprintf(m_szError, sizeof m_szError, "no background from the emulator in 20 s");
      return false;
    }
    SleepMs(20);
  }
  SetEmulatorCoaddCount(CoaddCount());
  m_pDm->StartNewCollect(DmCollect_Default);
  return true;
}

void BenchChain::StopEmulator() {
  if (!m_bScanning) return;
  m_pDm->PostMsg(new DMsg(DM_STOP_SCANNING, 0, &m_queue, m_pDm->GetInputQueue(), 0));
  m_bScanning = false;
  // The last scan may still be in the chain: wait until a full scan
  // interval passes without one finishing.
  std::int32_t last = -1;
  while (Finished() != last) {
    last = Finished();
    SleepMs(1200);
  }
}

std::int32_t BenchChain::Post() {
  if (!m_pCollector || m_nPosted >= kMaxScans) return -1;
  std::int64_t t = 0;
  const std::int32_t n = m_pCollector->PostNextScan(&t);
  if (n < 0 || n >= kMaxScans) return -1;
  m_postNs[static_cast<std::size_t>(n)] = t;
  ++m_nPosted;
  return n;
}

bool BenchChain::WaitFinished(std::int32_t count, std::int64_t timeoutMs) {
  std::int32_t last = Finished();
  while (last < count) {
    if (!m_finishedEvent.Wait(timeoutMs) && Finished() == last) return false;
    last = Finished();
  }
  return true;
}

std::int64_t BenchChain::LatencyNs(std::int32_t scanNum) const {
  if (scanNum < 0 || scanNum >= kMaxScans) return 0;
  const auto i = static_cast<std::size_t>(scanNum);
  return m_doneNs[i] - m_postNs[i];
}

std::uint32_t BenchChain::DeliveredTypes(std::int32_t scanNum) const {
  if (scanNum < 0 || scanNum >= kMaxScans) return 0;
  return m_types[static_cast<std::size_t>(scanNum)];
}

// The receiver reads the list only when a scan finishes, after the scan's
// post, so it sees what was set before the post.
void BenchChain::SampleCpu(std::vector<int> tids) {
  m_cpuTids = std::move(tids);
  m_nCpuBefore = ChainCpuNs();
}

std::int64_t BenchChain::ChainCpuNs() const {
  std::int64_t sum = 0;
  for (const int tid : m_cpuTids) sum += std::max<std::int64_t>(BenchThreadCpuNs(tid), 0);
  return sum;
}

std::int64_t BenchChain::CpuNs(std::int32_t scanNum) const {
  if (scanNum < 0 || scanNum >= kMaxScans) return -1;
  return m_cpuNs[static_cast<std::size_t>(scanNum)];
}

void BenchChain::Receive() {
  pthread_setname_np(pthread_self(), "bench receiver");
  for (;;) {
    std::uint8_t result = 0;
    auto* msg = static_cast<DMsg*>(m_queue.Pend(0, &result));
    if (!msg) continue;
    if (msg->m_nId == kReceiverExit) {
      msg->Release();
      return;
    }
    if (msg->m_nId != dm::DMN_NEW_DATA) {
      msg->Release();
      continue;
    }
    GenericData* obj = static_cast<DataMsg*>(msg)->m_pObject;
    const bool tracked = m_nCurrentScan >= 0 && m_nCurrentScan < kMaxScans;
    if (obj && obj->GetType() == DATATYPE_SCANINFO) {
      auto* si = static_cast<ScanInfo*>(obj);
      // The notifications that follow: its MetaVals and every object it
      // holds (all types are registered).
      m_nCurrentScan = si->GetScanNum();
      m_nPending = (si->GetMetaVals() ? 1 : 0) + si->GetSourceCount();
      if (m_nCurrentScan >= 0 && m_nCurrentScan < kMaxScans)
        m_types[static_cast<std::size_t>(m_nCurrentScan)] = 0;
    } else if (obj) {
      if (tracked) m_types[static_cast<std::size_t>(m_nCurrentScan)] |= obj->GetType();
      if (obj->GetType() == DATATYPE_SBEAM && (obj->GetSubType() & SUBTYPE_COMPLETE_DESC_COADD))
        m_nCompleteSBeams.fetch_add(1);
      --m_nPending;
    }
    if (obj) obj->Release();
    msg->Release();
    if (m_nPending == 0 && m_nCurrentScan >= 0) {
      if (m_nCurrentScan < kMaxScans) m_doneNs[static_cast<std::size_t>(m_nCurrentScan)] = BenchNowNs();
      // Read after the time stamp, before the next scan may be posted.
      if (!m_cpuTids.empty() && m_nCurrentScan < kMaxScans) {
        const std::int64_t now = ChainCpuNs();
        m_cpuNs[static_cast<std::size_t>(m_nCurrentScan)] = now - m_nCpuBefore;
        m_nCpuBefore = now;
      }
      m_nCurrentScan = -1;
      m_nFinished.fetch_add(1, std::memory_order_release);
      m_finishedEvent.Set();
    }
  }
}

}  // namespace nalto
