/*
 * Runs a collector task that answers start, stop and single-scan messages and produces scans in
 * the gaps between them. TaskEntry owns the loop, and the result of ProduceScan decides whether it
 * runs at full pace or backs off. NewScan wraps a data block in a ScanInfo with its own copy of
 * the current settings, stamped with the collect id and mode that TakeCollectKey stored in
 * atomics.
 */
#include "HostScanCollector.h"

#include <cstring>

#include <nalto/DMsg.h>
#include <nalto/DataTypes.h>
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataAllocators.h"
#include <nalto/RawHwData.h>
#include <nalto/ScanInfo.h>
#include "TraceOut.h"
#include "ReadAccess.h"

namespace nalto {

HostScanCollector::HostScanCollector(const char* name, const char* tag)
    : DataCollector(name, 0), m_szTag(tag) {}

HostScanCollector::~HostScanCollector() {
  if (m_pPendingBlock) {
    m_pPendingBlock->Release();
    m_pPendingBlock = nullptr;
  }
}

std::int32_t HostScanCollector::GetAvailTypes(std::uint32_t* singles, std::uint32_t* coadds) {
  if (!singles || !coadds) return -1;
  *singles = DATATYPE_RAWHWDATA;
  *coadds = 0;
  return 0;
}

std::int32_t HostScanCollector::SetDataTypes(std::uint32_t singles, std::uint32_t) {
  // The match is exact: raw data combined with another type bit is refused, while the coadd mask
  // is ignored.
  return singles == DATATYPE_RAWHWDATA ? 0 : -1;
}

void HostScanCollector::RewindSource() {}

bool HostScanCollector::StartFailed(std::int32_t) { return false; }

// A number takes as many bytes in host form as on the wire.
std::int32_t HostScanCollector::HostValueSize(std::uint32_t key) {
  return static_cast<std::int32_t>(FixedWireSize(KeyValType(key)));
}

// Copying ends at the first NUL, at `size` or at KEY_MAX_TEXT_CHARS, whichever comes first, so the
// source needs no terminator. The bytes "ab", NUL, "cd" with size 5 give "ab".
HostScanCollector::BoundedText::BoundedText(const void* p, std::size_t size) {
  const char* s = static_cast<const char*>(p);
  std::size_t n = 0;
  while (n < size && n < KEY_MAX_TEXT_CHARS && s[n] != '\0') ++n;
  std::memcpy(text, s, n);
  text[n] = '\0';
}

void HostScanCollector::TakeCollectKey(std::uint32_t key, const void* value) {
  if (key != MKEY_GEN_COLLECT_ID && key != MKEY_GEN_COLLECT_MODE) return;
  std::int32_t v = 0;
  // Reads four bytes whatever the value's real size, so the caller must supply that many; memcpy
  // allows any alignment.
  std::memcpy(&v, value, sizeof v);
  (key == MKEY_GEN_COLLECT_ID ? m_nCollectId : m_nCollectMode).store(v);
}

ScanInfo* HostScanCollector::NewScan(RawHwData* block, MetaVals** meta) {
  *meta = nullptr;
  MetaVals* copy = nullptr;
  if (MetaVals* cur = m_pCurrentSettings.get()) {
    copy = MetaValsAllocator::Instance().Alloc(-1);
    if (copy) {
      ReadAccess lock(cur);
      copy->CopyFrom(*cur);
    } else {
      TraceOut("Error: %s could not allocate MetaVals object\n", m_szTag);
    }
  }

  ScanInfo* scan = ScanInfoAllocator::Instance().Alloc(0);
  if (!scan) {
    TraceOut("Error: %s could not allocate ScanInfo object\n", m_szTag);
    // No scan took the copy, so it is released here; the block is left to the caller.
    if (copy) copy->Release();
    return nullptr;
  }
  scan->AddSource(block);
  scan->SetMetaVals(copy);

  if (copy) {
    // Must follow CopyFrom, which would otherwise overwrite these values with those of the shared
    // settings.
    copy->SetInt(MKEY_GEN_COLLECT_ID, m_nCollectId.load());
    copy->SetInt(MKEY_GEN_COLLECT_MODE, m_nCollectMode.load());
    copy->SetInt(MKEY_GEN_COLLECT_STATE, DC_COLLECT_STATE_COLLECTING);
  }
  *meta = copy;
  // A valid scan can come with a null *meta, when there are no settings or their copy could not be
  // allocated.
  return scan;
}

std::uint32_t HostScanCollector::TaskEntry() {
  bool collecting = false;
  bool retrying = false;
  for (;;) {
    DMsg* msg = nullptr;
    if (!collecting) {
      msg = GetMsg(-1);
    } else if (!retrying) {
      msg = GetMsg(0);
      if (!msg) {
        if (ProduceScan() == kScanNoMemory) retrying = true;
        continue;
      }
    } else {
      msg = GetMsg(1000);
      if (!msg) {
        // Only kScanOk restores full pace; another failure keeps the 1000 wait between attempts.
        if (ProduceScan() == kScanOk) retrying = false;
        continue;
      }
    }
    if (!msg) continue;

    switch (msg->m_nId) {
      case DC_GET_SINGLE_SCAN:
        TraceOut("DC_GET_SINGLE_SCAN\n");
        RewindSource();
        // The result is dropped, so a single scan requested during collecting leaves `retrying` as
        // it was.
        ProduceScan();
        break;
      case DC_START_COLLECTING: {
        TraceOut("DC_START_COLLECTING\n");
        RewindSource();
        collecting = true;
        const std::int32_t r = ProduceScan();
        retrying = r == kScanNoMemory;
        if (StartFailed(r)) {
          PostNotice(msg->m_pReplyQueue, DCN_STOPPED_COLLECTING, -1);
          TraceOut("%s: DC_START_COLLECTING Failed\n", m_szTag);
          collecting = false;
          ReturnScanSlot();
        }
        break;
      }
      case DC_STOP_COLLECTING:
        TraceOut("DC_STOP_COLLECTING\n");
        collecting = false;
        retrying = false;
        ReturnScanSlot();
        PostNotice(msg->m_pReplyQueue, DCN_STOPPED_COLLECTING, 0);
        break;
      default:
        TraceOut("Unknown %s Msg\n", GetName());
        break;
    }
    // Released last, because the cases above still read the reply queue from the message.
    msg->Release();
  }
}

}  // namespace nalto
