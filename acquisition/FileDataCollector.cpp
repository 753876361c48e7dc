#include "FileDataCollector.h"

#include "FileCollectInfoStore.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <nalto/DataTypes.h>
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include "RawHwDataAllocator.h"
#include <nalto/ScanInfo.h>
#include "TraceOut.h"
#include "ValListLock.h"

namespace nalto {

namespace {

constexpr std::int32_t kCollectNoFile = -98;
constexpr std::size_t kMaxNameChars = 511;
constexpr std::int32_t kMaxDigits = 64;

}  // namespace

FileDataCollector::FileDataCollector() : HostScanCollector("FileDataCollector", "FDC") {
  GetFileCollectInfo(&m_Info);
  StartTask(8);
}

FileDataCollector::~FileDataCollector() { DeleteTaskAhead(); }

std::int32_t FileDataCollector::Init() {
  FileCollectInfo info;
  GetFileCollectInfo(&info);
  LockData();
  m_Info = info;
  UnlockData();
  return CreateValueLists();
}

FileCollectInfo FileDataCollector::GetInfo() {
  LockData();
  FileCollectInfo info = m_Info;
  UnlockData();
  return info;
}

std::int32_t FileDataCollector::GetHwVal(std::uint32_t key, void* value, std::int32_t* length,
                                         std::uint32_t) {
  std::int32_t i = 0;
  float f = 0.0f;
  bool isFloat = false;
  bool keepLength = false;
  switch (key) {
    case MKEY_GEN_COLLECT_ID:
      i = m_nCollectId.load();
      keepLength = true;
      break;
    case MKEY_GEN_COLLECT_MODE:
      i = m_nCollectMode.load();
      keepLength = true;
      break;
    case MKEY_HW_MODULATOR_TYPE:
    case SYSKEY_HW_INSTR_TYPE:
    case MKEY_HW_ATR_TYPE:
      i = 1;
      break;
    case MKEY_HW_SPL_TECH:
    case MKEY_HW_PATH_LEN:
      i = 3;
      break;
    case MKEY_HW_PATH_LEN_ADJUST:
      f = 0.0f;
      isFloat = true;
      break;
    case MKEY_SBEAM_LASWAVENUM:
      f = 7630.0f;
      isFloat = true;
      break;
    case SYSKEY_FW_VER:
      i = 0x300;
      break;
    case SYSKEY_FW_MINPCVER:
      i = 0x100;
      break;
    default:
      return -1;
  }
  if (!value || !length || *length < 4) {
    if (length) *length = 0;
    return -1;
  }
  if (isFloat)
    std::memcpy(value, &f, 4);
  else
    std::memcpy(value, &i, 4);
  if (!keepLength) *length = 4;
  return 0;
}

std::int32_t FileDataCollector::SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                                         std::uint32_t) {
  if (!value || length < 0) return -1;
  if (length < HostValueSize(key)) return -1;
  TakeCollectKey(key, value);
  MetaVals* cur = m_pCurrentSettings;
  if (!cur) return 0;
  ValListLock lock(cur);
  if (KeyValType(key) == KVT_STRING) {
    BoundedText text(value, static_cast<std::size_t>(length));
    return cur->SetVal(key, text.text) == 0 ? 0 : -2;
  }
  return cur->SetVal(key, value) == 0 ? 0 : -2;
}

std::int32_t FileDataCollector::SetMultipleVals(MetaVals*, std::int32_t, std::uint32_t*) {
  TraceOut("*** Warning: FDC got SetMultipleVals() call (ignoring)\n");
  return -1;
}

std::int32_t FileDataCollector::RefreshSystemVals() { return 0; }

std::size_t FileDataCollector::BuildFileName(const FileCollectInfo& info, std::int32_t index,
                                             char* name, std::size_t size) {
  if (!name || size == 0) return 0;
  char dir[sizeof info.m_szDirectory + 1];
  std::memcpy(dir, info.m_szDirectory, sizeof info.m_szDirectory);
  dir[sizeof info.m_szDirectory - 1] = '\0';
  std::size_t n = std::strlen(dir);
  if (n > 0 && dir[n - 1] != '/') {
    dir[n] = '/';
    dir[n + 1] = '\0';
  }
  char base[sizeof info.m_szBaseName];
  std::memcpy(base, info.m_szBaseName, sizeof base);
  base[sizeof base - 1] = '\0';
  char suffix[sizeof info.m_szSuffix];
  std::memcpy(suffix, info.m_szSuffix, sizeof suffix);
  suffix[sizeof suffix - 1] = '\0';
  std::int32_t digits = info.m_nDigits;
  if (digits < 0) digits = 0;
  if (digits > kMaxDigits) digits = kMaxDigits;
  const int len = std::snprintf(name, size, "%s%s%0*d%s", dir, base, static_cast<int>(digits),
                                static_cast<int>(index), suffix);
  if (len < 0) {
    name[0] = '\0';
    return 0;
  }
  return std::min<std::size_t>(static_cast<std::size_t>(len), size - 1);
}

std::int32_t FileDataCollector::DetectFormat(std::istream& file) {
  std::int32_t format = FCI_FORMAT_UNDEFINED;
  RawHwData* probe = RawHwDataAllocator::Instance().Alloc(64);
  if (probe) {
    const bool binary = probe->CheckHeader(file, nullptr) == 0;
    probe->Release();
    if (binary) format = FCI_FORMAT_BINARY;
  }
  if (format != FCI_FORMAT_BINARY) {
    file.clear();
    file.seekg(0);
    unsigned char head[512] = {};
    file.read(reinterpret_cast<char*>(head), sizeof head);
    const int c = head[0];
    if (std::isprint(c) || std::isspace(c)) format = FCI_FORMAT_TEXT;
  }
  file.clear();
  file.seekg(0);
  return format;
}

// Loads the open file's words into the block by the configured (or
// detected) format. 0 when the block now holds the file's data, else -1.
std::int32_t FileDataCollector::LoadBlock(RawHwData* block, const char* name) {
  std::ifstream file(name, std::ios::in | std::ios::binary);
  if (!file.is_open()) return kCollectNoFile;
  std::int32_t format = GetInfo().m_nFormat;
  if (format == FCI_FORMAT_DETECT) format = DetectFormat(file);
  std::int32_t result = -1;
  bool loaded = false;
  switch (format) {
    case FCI_FORMAT_BINARY:
      result = block->Load(file, DATAFILE_BINARY);
      loaded = true;
      break;
    case FCI_FORMAT_TEXT:
      result = block->Load(file, DATAFILE_TEXT);
      loaded = true;
      break;
    case FCI_FORMAT_GRAMS:
      TraceOut("Error: FDC can not yet import from Grams files\n");
      break;
    default:
      TraceOut("Error: FDC can not read in undefined file format\n");
      break;
  }
  return (loaded && result == 0) ? 0 : -1;
}

std::int32_t FileDataCollector::ProduceScan() {
  const FileCollectInfo info = GetInfo();
  // The delay before each scan waits on the task's queue, so that a stop or
  // the exit message ends it at once; then the player waits for room in the
  // chain (a file can wait, unlike an instrument), so that however short the
  // delay, the scans in flight stay bounded.
  if (!WaitQuiet(info.m_nDelayMs > 0 ? info.m_nDelayMs : 0)) return kScanInterrupted;
  if (!WaitForScanSlot()) return kScanInterrupted;

  if (!m_pPendingBlock) {
    m_pPendingBlock = AllocRawBlock(m_nBlockCapacity);
    if (!m_pPendingBlock) {
      TraceOut("FDC::Collect(): Allocation Error\n");
      return kScanNoMemory;
    }
    // A recycled block keeps the channel positions of its last user; a
    // file always holds the laser channel in its even words.
    m_pPendingBlock->SetChannelPositions(0, 1);
    m_pPendingBlock->SetScanNum(m_nScanCounter++);
  }

  char name[kMaxNameChars + 1];
  BuildFileName(info, m_nFileIndex, name, sizeof name);
  const std::int32_t load = LoadBlock(m_pPendingBlock, name);
  if (load == kCollectNoFile) {
    TraceOut("FDC: Error: Unable to open file '%s'\n", name);
    return kCollectNoFile;
  }
  const bool failed = load != 0;
  if (failed) {
    TraceOut("FDC: Error: Failed to load RawHwData #%d from file '%s'\n", m_nScanCounter, name);
    // Deliver what was read, but never as good data.
    if (m_pPendingBlock->GetDataState() != DATASTATE_INVALID) {
      void* p = nullptr;
      if (m_pPendingBlock->LockForWrite(&p) == 0) m_pPendingBlock->UnlockAfterWrite(DATASTATE_INVALID);
    }
  }

  MetaVals* meta = nullptr;
  ScanInfo* scan = NewScan(m_pPendingBlock, &meta);
  if (!scan) return kScanNoMemory;  // the loaded block stays for the next attempt

  if (meta) {
    meta->SetInt(MKEY_GEN_COADD_COUNT, 8);
    meta->SetInt(MKEY_GEN_RES, 4);
    meta->SetInt(MKEY_GEN_PHASE_PTS, 512);
    meta->SetInt(MKEY_GEN_PAD_LEFT, 128);
    meta->SetInt(MKEY_GEN_PAD_RIGHT, 200);
    meta->SetInt(MKEY_GEN_REJECT_MODE, 0);
    meta->SetInt(MKEY_GEN_REJECT_MODE_ARG1, 0);
    meta->SetInt(MKEY_GEN_REJECT_MODE_ARG2, 0);
    meta->SetInt(MKEY_SBEAM_APODIZATION, 1);
    meta->SetInt(MKEY_SBEAM_ZERO_FILL, 0);
    meta->SetInt(MKEY_SBEAM_OFFSET_CORRECTION, 0);
    meta->SetInt(MKEY_SBEAM_PHASE_TYPE, 1);
    meta->SetInt(MKEY_SBEAM_PHASE_APODIZATION, 1);
    meta->SetFloat(MKEY_SBEAM_LASWAVENUM, 7650.0f);
    meta->SetInt(MKEY_HW_UNSTABLE_STILL, 0);
    meta->SetInt(MKEY_HW_INSTR_TYPE, 8);
    meta->SetInt(MKEY_HW_ENGINE_INFO0, 2);
    if (failed) scan->SetDataState(DATASTATE_INVALID);
  }

  PostScan(scan, meta);

  m_pPendingBlock->Release();
  m_pPendingBlock = nullptr;
  ++m_nFileIndex;
  if (m_nFileIndex > info.m_nLastIndex) m_nFileIndex = info.m_nFirstIndex;
  return kScanOk;
}

void FileDataCollector::RewindSource() { m_nFileIndex = GetInfo().m_nFirstIndex; }

bool FileDataCollector::StartFailed(std::int32_t result) { return result == kCollectNoFile; }

}  // namespace nalto
