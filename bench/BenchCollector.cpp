/*
 * Turns recorded blocks into scans and posts them when a caller asks; the collector's own task
 * only drains its message queue. Init seeds the current and pending settings from the emulator's,
 * and has to succeed before PostNextScan or SetCoaddCount, which work on the current ones.
 * SetMultipleVals stores the collect id and mode, and PostNextScan combines both with the current
 * settings in each scan's MetaVals.
 */
#include "BenchCollector.h"

#include "BenchChain.h"
#include "BenchScans.h"
#include <nalto/DMsg.h>
#include <nalto/DataTypes.h>
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include <nalto/ScanInfo.h>
#include "DataAllocators.h"
#include "ReadAccess.h"

namespace nalto {

namespace {
constexpr std::int32_t kEmulatorCommType = 90;
}

BenchCollector::BenchCollector() : DataCollector("BenchCollector", 0) { StartTask(8); }

// The task runs this class's TaskEntry, so it is ended here, while the derived part still exists.
BenchCollector::~BenchCollector() { DeleteTask(); }

std::int32_t BenchCollector::Init() {
  const std::int32_t r = CreateValueLists();
  if (r != 0) return r;
  MetaVals& emulator = BenchScans::EmulatorSettings();
  // Held across both copies, so the current and pending lists start from the same state.
  ReadAccess lock(&emulator);
  {
    ReadAccess cur(m_pCurrentSettings.get());
    m_pCurrentSettings->CopyFrom(emulator);
  }
  {
    ReadAccess pend(m_pPendingSettings.get());
    m_pPendingSettings->CopyFrom(emulator);
  }
  return 0;
}

std::int32_t BenchCollector::GetAvailTypes(std::uint32_t* singles, std::uint32_t* coadds) {
  if (!singles || !coadds) return -1;
  *singles = DATATYPE_RAWHWDATA;
  *coadds = 0;
  return 0;
}

std::int32_t BenchCollector::SetDataTypes(std::uint32_t singles, std::uint32_t coadds) {
  SetWantedTypes(singles, coadds);
  return 0;
}

std::int32_t BenchCollector::SetMultipleVals(MetaVals* list, std::int32_t kind, std::uint32_t*) {
  if (!list) return -1;
  // Other kinds are accepted without being stored.
  if (kind != 0) return 0;
  std::int32_t v = 0;
  // A key absent from the list leaves the former value in place.
  if (list->GetInt(MKEY_GEN_COLLECT_ID, &v) == 0) m_nCollectId.store(v);
  if (list->GetInt(MKEY_GEN_COLLECT_MODE, &v) == 0) m_nCollectMode.store(v);
  return 0;
}

std::int32_t BenchCollector::SetHwVal(std::uint32_t, const void*, std::int32_t, std::uint32_t) { return 0; }

std::int32_t BenchCollector::RefreshSystemVals() { return 0; }

std::int32_t BenchCollector::GetCommType() { return kEmulatorCommType; }

void BenchCollector::SetCoaddCount(std::int32_t count) {
  if (!m_pCurrentSettings) return;
  ReadAccess lock(m_pCurrentSettings.get());
  m_pCurrentSettings->SetSettingInt(MKEY_GEN_COADD_COUNT, count);
}

std::int32_t BenchCollector::PostNextScan(std::int64_t* postNs) {
  if (!m_pCurrentSettings) return -1;
  const std::int32_t which = m_nNextBlock;
  // Block and scan number advance before anything is allocated: if scan 5 fails, the next call
  // makes scan 6 from the other block.
  m_nNextBlock = 1 - m_nNextBlock;
  const std::int32_t scanNum = m_nScanCounter++;
  RawHwData* raw = BenchScans::NewRawBlock(which, scanNum);
  if (!raw) return -1;
  MetaVals* meta =
      BenchScans::NewScanMeta(*m_pCurrentSettings.get(), m_nCollectId.load(), m_nCollectMode.load());
  ScanInfo* scan = ScanInfoAllocator::Instance().Alloc(0);
  if (!meta || !scan) {
    if (meta) meta->Release();
    if (scan) scan->Release();
    raw->Release();
    return -1;
  }
  scan->AddSource(raw);
  scan->SetMetaVals(meta);
  scan->SetScanNum(scanNum);
  raw->Release();
  // Taken after the scan is built, so latencies leave out the building.
  if (postNs) *postNs = BenchNowNs();
  return PostScan(scan, meta) == 0 ? scanNum : -1;
}

std::uint32_t BenchCollector::TaskEntry() {
  // Start and stop requests change nothing: the benchmark posts the scans.
  for (;;) {
    if (DMsg* msg = GetMsg(-1)) msg->Release();
  }
}

}  // namespace nalto
