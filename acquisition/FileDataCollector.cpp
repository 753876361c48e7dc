/*
 * Turns a numbered series of raw data files into a stream of scans. Init copies the installed
 * series and the settings recorded beside it into members guarded by the task data lock.
 * ProduceScan then waits out the delay, loads the file of the current index into a pending block,
 * completes the scan's settings and posts it. Value queries look at the application's current
 * settings first, then at the recording's, then at a table of fixed answers.
 */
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
#include "DataAllocators.h"
#include "RecordedSettings.h"
#include <nalto/ScanInfo.h>
#include "TraceOut.h"
#include "ReadAccess.h"

namespace nalto {

namespace {

constexpr std::size_t kMaxNameChars = 511;
// Bounds the zero padding, so that a huge digit count cannot fill the name buffer and push out the
// suffix.
constexpr std::int32_t kMaxDigits = 64;

}  // namespace

FileDataCollector::FileDataCollector() : HostScanCollector("FileDataCollector", "FDC") {
  // m_Info is filled here without the lock, so this has to stay ahead of StartTask.
  GetFileCollectInfo(&m_Info);
  StartTask(8);
}

// The task calls overrides of this class, so it has to end while the derived members still exist;
// the base destructor would run too late for that.
FileDataCollector::~FileDataCollector() { DeleteTaskAhead(); }

std::int32_t FileDataCollector::Init() {
  FileCollectInfo info;
  GetFileCollectInfo(&info);
  // The settings the series was recorded with, when a settings file lies
  // beside it; a damaged one is refused rather than half used.
  std::vector<nalto::RecordedSettings::Entry> recorded;
  std::string why;
  // The settings file is read before the lock is taken, so slow file access does not hold up other
  // users of the task data.
  const int loaded = nalto::RecordedSettings::Load(
      nalto::RecordedSettings::FileName(info.m_szDirectory, info.m_szBaseName), &recorded, &why);
  if (loaded < 0) TraceOut("FDC: Error: %s\n", why.c_str());
  LockData();
  m_Info = info;
  // Any result but 0 leaves the list empty, so settings from an earlier Init cannot linger beside
  // a new series.
  m_vRecorded = loaded == 0 ? recorded : std::vector<nalto::RecordedSettings::Entry>{};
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
                                         std::uint32_t flags) {
  // What the scans carry: the application's setting, else the recording's.
  if (const std::int32_t r = ScanSettingValue(key, value, length); r != 1) return r;
  return FixedHwVal(key, value, length, flags);
}

// 1 when neither the application nor the recording has the key.
std::int32_t FileDataCollector::ScanSettingValue(std::uint32_t key, void* value, std::int32_t* length) {
  // The collect ID and mode are left to FixedHwVal, which reads them from the live members; a
  // recorded value must not hide them.
  if (key == MKEY_GEN_COLLECT_ID || key == MKEY_GEN_COLLECT_MODE || KeyIsSystem(key)) return 1;
  const std::int32_t type = KeyValType(key);
  if (type != KVT_INT && type != KVT_FLOAT && type != KVT_DOUBLE) return 1;
  const std::int32_t need = type == KVT_DOUBLE ? 8 : 4;
  // All three number types pass through one double. It holds every 32-bit integer and every float
  // exactly, so the cast back loses nothing.
  double v = 0.0;
  bool found = false;
  if (MetaVals* cur = m_pCurrentSettings.get()) {
    ReadAccess lock(cur);
    // A key stored under a type other than its own counts as absent here, and the recording gets
    // its turn.
    if (cur->GetValType(key) == type) {
      std::int32_t iv = 0;
      float fv = 0.0f;
      if (type == KVT_INT && cur->GetInt(key, &iv) == 0) found = true, v = iv;
      if (type == KVT_FLOAT && cur->GetFloat(key, &fv) == 0) found = true, v = fv;
      if (type == KVT_DOUBLE && cur->GetDouble(key, &v) == 0) found = true;
    }
  }
  if (!found) {
    LockData();
    for (const auto& e : m_vRecorded)
      if (e.key == key) {
        v = e.value;
        found = true;
      }
    UnlockData();
  }
  if (!found) return 1;
  // The buffer is checked only once a value is found. A short buffer thus gives -1, which GetHwVal
  // hands back, while 1 sends the query on to the fixed answers.
  if (!value || !length || *length < need) {
    if (length) *length = 0;
    return -1;
  }
  if (type == KVT_INT) {
    const std::int32_t iv = static_cast<std::int32_t>(v);
    std::memcpy(value, &iv, 4);
  } else if (type == KVT_FLOAT) {
    const float fv = static_cast<float>(v);
    std::memcpy(value, &fv, 4);
  } else {
    std::memcpy(value, &v, 8);
  }
  *length = need;
  return 0;
}

std::int32_t FileDataCollector::FixedHwVal(std::uint32_t key, void* value, std::int32_t* length,
                                           std::uint32_t) {
  std::int32_t i = 0;
  float f = 0.0f;
  bool isFloat = false;
  // Set for the two collect keys: *length then keeps the caller's size instead of becoming 4, so
  // it does not tell how many bytes were written.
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
  // Neither TakeCollectKey nor SetVal is given a length, so a value shorter than the key's host
  // form has to be refused before they read it.
  if (length < HostValueSize(key)) return -1;
  TakeCollectKey(key, value);
  MetaVals* cur = m_pCurrentSettings.get();
  // Without current settings the call still succeeds, as a collect ID or mode has been taken by
  // then.
  if (!cur) return 0;
  ReadAccess lock(cur);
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

// Example: directory "/a", base name "splint", index 7, 4 digits and suffix "_Raw.bin" give
// "/a/splint0007_Raw.bin".
std::size_t FileDataCollector::BuildFileName(const FileCollectInfo& info, std::int32_t index, char* name,
                                             std::size_t size) {
  if (!name || size == 0) return 0;
  // One byte more than the field: a text that fills the field still has room for the added '/' and
  // the terminator.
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
  // printf takes a negative width as a request for left alignment, so negative counts become 0,
  // which means no padding.
  if (digits < 0) digits = 0;
  if (digits > kMaxDigits) digits = kMaxDigits;
  const int len = std::snprintf(name, size, "%s%s%0*d%s", dir, base, static_cast<int>(digits),
                                static_cast<int>(index), suffix);
  if (len < 0) {
    name[0] = '\0';
    return 0;
  }
  // snprintf returns the length the full text would need. For 600 characters and a size of 512 the
  // name holds 511, and that is what is returned.
  return std::min<std::size_t>(static_cast<std::size_t>(len), size - 1);
}

std::int32_t FileDataCollector::DetectFormat(std::istream& file) {
  std::int32_t format = FCI_FORMAT_UNDEFINED;
  // The small block serves only to run the header check. If none can be had, the binary test is
  // skipped and the first byte alone decides.
  RawHwData* probe = RawHwDataAllocator::Instance().Alloc(64);
  if (probe) {
    const bool binary = probe->CheckHeader(file, nullptr) == 0;
    probe->Release();
    if (binary) format = FCI_FORMAT_BINARY;
  }
  if (format != FCI_FORMAT_BINARY) {
    // The header check may have run into the end of a short file; seekg fails while the stream's
    // fail bit is set, so the state is cleared first.
    file.clear();
    file.seekg(0);
    // Zeroed, so an empty file yields a first byte of 0, which is neither printable nor white
    // space, and stays undefined.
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
  return LoadRawFile(block, name, GetInfo().m_nFormat);
}

std::int32_t FileDataCollector::LoadRawFile(RawHwData* block, const char* name, std::int32_t format) {
  if (!block || !name) return -1;
  std::ifstream file(name, std::ios::in | std::ios::binary);
  // This code differs from -1 because ProduceScan treats the two apart: a missing file is tried
  // again, an unreadable one is passed over.
  if (!file.is_open()) return kCollectNoFile;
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
  // One copy serves the whole call, so delay, file name and wrap-around belong to the same series
  // even if Init replaces m_Info meanwhile.
  const FileCollectInfo info = GetInfo();
  // The delay before each scan waits on the task's queue, so that a stop or
  // the exit message ends it at once; then the player waits for room in the
  // chain (a file can wait, unlike an instrument), so that however short the
  // delay, the scans in flight stay bounded.
  if (!WaitQuiet(info.m_nDelayMs > 0 ? info.m_nDelayMs : 0)) return kScanInterrupted;
  if (!WaitForScanSlot()) return kScanInterrupted;

  // The block outlives a failed attempt and keeps its scan number. If number 5 was given out and
  // the file is missing three times, the scan finally delivered is still number 5.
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
      // The lock and unlock pair writes no words; it serves to give the block its new state.
      void* p = nullptr;
      if (m_pPendingBlock->LockForWrite(&p) == 0) m_pPendingBlock->UnlockAfterWrite(DATASTATE_INVALID);
    }
  }

  MetaVals* meta = nullptr;
  ScanInfo* scan = NewScan(m_pPendingBlock, &meta);
  // The index has not moved either, so the next attempt reads the same file into that block again.
  if (!scan) return kScanNoMemory;  // the loaded block stays for the next attempt
  scan->SetScanNum(m_pPendingBlock->GetScanNum());

  if (meta) {
    LockData();
    // Copied so that the lock is not held while the settings are filled in.
    const std::vector<nalto::RecordedSettings::Entry> recorded = m_vRecorded;
    UnlockData();
    FillPlaybackSettings(*meta, recorded);
    if (failed) scan->SetDataState(DATASTATE_INVALID);
  }

  PostScan(scan, meta);

  m_pPendingBlock->Release();
  // Null makes the next call take a new block and the next scan number.
  m_pPendingBlock = nullptr;
  ++m_nFileIndex;
  // With first 3 and last 5 the order is 3, 4, 5, 3. A last index below the first repeats the
  // first file.
  if (m_nFileIndex > info.m_nLastIndex) m_nFileIndex = info.m_nFirstIndex;
  return kScanOk;
}

void FileDataCollector::FillPlaybackSettings(MetaVals& meta,
                                             const std::vector<RecordedSettings::Entry>& recorded) {
  // The application's own settings (in the list already) stay; the
  // recording's settings fill what it left unset, and the built-in ones what
  // the recording left unset.
  auto fill = [&meta](std::uint32_t key, auto set) {
    if (meta.GetValType(key) < 0) set();  // absent
  };
  // The recording goes ahead of the built-in values, which would otherwise occupy its keys. Unlike
  // fill, this test also replaces a value held under the wrong type.
  for (const auto& e : recorded)
    if (meta.GetValType(e.key) != KeyValType(e.key)) RecordedSettings::Store(e, meta);
  fill(MKEY_GEN_COADD_COUNT, [&] { meta.SetInt(MKEY_GEN_COADD_COUNT, 8); });
  fill(MKEY_GEN_RES, [&] { meta.SetInt(MKEY_GEN_RES, 4); });
  fill(MKEY_GEN_PHASE_PTS, [&] { meta.SetInt(MKEY_GEN_PHASE_PTS, 512); });
  fill(MKEY_GEN_PAD_LEFT, [&] { meta.SetInt(MKEY_GEN_PAD_LEFT, 128); });
  fill(MKEY_GEN_PAD_RIGHT, [&] { meta.SetInt(MKEY_GEN_PAD_RIGHT, 200); });
  fill(MKEY_GEN_REJECT_MODE, [&] { meta.SetInt(MKEY_GEN_REJECT_MODE, 0); });
  fill(MKEY_GEN_REJECT_MODE_ARG1, [&] { meta.SetInt(MKEY_GEN_REJECT_MODE_ARG1, 0); });
  fill(MKEY_GEN_REJECT_MODE_ARG2, [&] { meta.SetInt(MKEY_GEN_REJECT_MODE_ARG2, 0); });
  fill(MKEY_SBEAM_APODIZATION, [&] { meta.SetInt(MKEY_SBEAM_APODIZATION, 1); });
  fill(MKEY_SBEAM_ZERO_FILL, [&] { meta.SetInt(MKEY_SBEAM_ZERO_FILL, 0); });
  fill(MKEY_SBEAM_OFFSET_CORRECTION, [&] { meta.SetInt(MKEY_SBEAM_OFFSET_CORRECTION, 0); });
  fill(MKEY_SBEAM_PHASE_TYPE, [&] { meta.SetInt(MKEY_SBEAM_PHASE_TYPE, 1); });
  fill(MKEY_SBEAM_PHASE_APODIZATION, [&] { meta.SetInt(MKEY_SBEAM_PHASE_APODIZATION, 1); });
  fill(MKEY_SBEAM_LASWAVENUM, [&] { meta.SetFloat(MKEY_SBEAM_LASWAVENUM, 7650.0f); });
  fill(MKEY_HW_INSTR_TYPE, [&] { meta.SetInt(MKEY_HW_INSTR_TYPE, 8); });
  fill(MKEY_HW_ENGINE_INFO0, [&] { meta.SetInt(MKEY_HW_ENGINE_INFO0, 2); });
  // Set without fill, so it overrides what the application or the recording gave.
  meta.SetInt(MKEY_HW_UNSTABLE_STILL, 0);
}

void FileDataCollector::RewindSource() { m_nFileIndex = GetInfo().m_nFirstIndex; }

// Only a missing file fails a start; an unreadable one still yields a scan and returns kScanOk.
bool FileDataCollector::StartFailed(std::int32_t result) { return result == kCollectNoFile; }

}  // namespace nalto
