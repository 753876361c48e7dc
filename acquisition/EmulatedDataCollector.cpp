/*
 * Plays the part of an instrument for the host: it keeps an identity list and settings lists that
 * callers read and write, and feeds recorded scans into the processing chain at a fixed rhythm.
 * Init has to run first, because it creates the lists the value calls work on. Writes to
 * meta-realm keys land in the pending settings and are applied through ApplySettings, while reads
 * come from the current ones. ProduceScan picks up the sample and the noise level from atomics, so
 * callers can change both during a collection. Register requests are completed within the call
 * that sends them.
 */
#include "EmulatedDataCollector.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>
#include <cstring>
#include <new>

#include "AsyncRequestManager.h"
#include <nalto/DataTypes.h>
#include "EmulatorBlocks.h"
#include "InstrumentModel.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include "ScanNoise.h"
#include <nalto/ScanInfo.h>
#include <nalto/SystemVals.h>
#include "Tick.h"
#include "TraceOut.h"
#include "ReadAccess.h"

namespace nalto {

namespace {

const char kGetRegs[] = "/fpga/regs/getb";
// Seed of the emulated instrument's per-scan detector noise.
constexpr std::uint64_t kNoiseSeed = 0x4E4F495345454443ull;
const char kSetRegs[] = "/fpga/regs/setb";

// The recorded blocks with the polystyrene film in the beam: the same two
// scans as the empty-beam recordings, made once per process on first use.
const std::array<std::vector<std::int32_t>, EmulatorBlocks::kBlockCount>& PolystyreneBlocks() {
  // A function-local static is initialised once even when several threads arrive together; the
  // later ones wait until the recordings are complete.
  static const auto blocks = [] {
    std::array<std::vector<std::int32_t>, EmulatorBlocks::kBlockCount> b;
    for (std::int32_t i = 0; i < EmulatorBlocks::kBlockCount; ++i) {
      // Only the sample differs from the empty-beam configuration, so seed, scan index and mirror
      // offset stay those of the matching background block.
      InstrumentModel::Config cfg = EmulatorBlocks::BlockConfig(i);
      cfg.sample = BeamSample::Polystyrene;
      InstrumentModel model(cfg);
      // A model that fails leaves its vector empty; ProduceScan then sees the wrong word count and
      // reports kScanNoMemory instead of posting a scan.
      if (model.Status() == 0) b[i] = model.Words();
    }
    return b;
  }();
  return blocks;
}

// The words of recorded block `which` (0 or 1) for the sample in the beam.
std::span<const std::int32_t> RecordedBlock(std::int32_t which, std::int32_t sample) {
  // Both branches give a view into storage that lives as long as the process, so the span stays
  // valid after the sample is changed.
  if (sample == EDC_SAMPLE_POLYSTYRENE) return PolystyreneBlocks()[static_cast<std::size_t>(which)];
  return EmulatorBlocks::Block(which);
}

std::int32_t ReadBigEndian32(const unsigned char* p) {
  // The bytes are widened to unsigned before shifting, so a top byte of 0x80 or more never shifts
  // into a sign bit. Bytes 00 00 01 02 give 258.
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}

}  // namespace

EmulatedDataCollector::EmulatedDataCollector() : HostScanCollector("EmulatedDataCollector", "EDC") {
  StartTask(8);
}

// The task runs ProduceScan, which uses members of this class, so it is ended here, before those
// members are destroyed.
EmulatedDataCollector::~EmulatedDataCollector() {
  // The exit message cuts short the wait before the next scan.
  DeleteTaskAhead();
}

std::int32_t EmulatedDataCollector::Init() {
  // The two fill steps below need these lists and return early without them. Only this result is
  // reported to the caller.
  const std::int32_t r = CreateValueLists();
  // Makes the recordings now rather than at the first scan.
  EmulatorBlocks::Block(0);
  // Comes before InitMetaVals, which copies the instrument type out of the system list.
  RefreshSystemVals();
  InitMetaVals();
  return r;
}

// Picks the list by the key's realm, then copies the value out under that list's lock. Memory is
// written to `value` only once the list has delivered the value and the buffer is known to be
// large enough.
std::int32_t EmulatedDataCollector::GetHwVal(std::uint32_t key, void* value, std::int32_t* length,
                                             std::uint32_t) {
  if (!value || !length) return -1;
  const bool system = KeyIsSystem(key);
  ValList* list = system ? static_cast<ValList*>(m_pSystemVals.get()) : m_pCurrentSettings.get();
  if (!list) return -1;
  ReadAccess lock(list);
  if (!lock.Held()) return -1;
  // The type is asked of the list, not derived from the key as in SetHwVal, so a key the list
  // cannot give a type for ends in the default case.
  const std::int32_t type = list->GetValType(key);
  const std::int32_t need = type == KVT_DOUBLE ? 8 : 4;
  switch (type) {
    case KVT_INT: {
      // Leaving the switch leads to the shared ending, which zeroes *length and returns -1.
      if (*length < need) break;
      std::int32_t v = 0;
      const std::int32_t r = list->GetInt(key, &v);
      if (r == 0) std::memcpy(value, &v, sizeof v);
      return r;
    }
    case KVT_FLOAT: {
      if (*length < need) break;
      float v = 0.0f;
      const std::int32_t r = list->GetFloat(key, &v);
      if (r == 0) std::memcpy(value, &v, sizeof v);
      return r;
    }
    case KVT_DOUBLE: {
      if (*length < need) break;
      double v = 0.0;
      const std::int32_t r = list->GetDouble(key, &v);
      if (r == 0) std::memcpy(value, &v, sizeof v);
      return r;
    }
    case KVT_STRING: {
      if (!system) return -2;
      const char* text = nullptr;
      const std::int32_t r = list->GetString(key, &text);
      if (r != 0) return r;
      // The terminating zero counts: "1234" needs a buffer of 5 bytes, and *length becomes 5.
      const std::size_t n = std::strlen(text) + 1;
      // The sign is tested first, because a negative length cast to size_t would become huge and
      // pass the size test.
      if (*length < 0 || static_cast<std::size_t>(*length) < n) {
        *length = 0;
        return -1;
      }
      std::memcpy(value, text, n);
      *length = static_cast<std::int32_t>(n);
      return 0;
    }
    default:
      return -2;
  }
  // A number that does not fit the caller's buffer.
  *length = 0;
  return -1;
}

// Stores one value in host form. The checks run from the arguments through the key's type to the
// length, so nothing is stored unless all of them pass.
std::int32_t EmulatedDataCollector::SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                                             std::uint32_t flags) {
  if (!value || length < 0) return -1;
  const std::int32_t type = KeyValType(key);
  if (!IsValueTypeCode(type)) return -2;
  if (length < HostValueSize(key)) return -1;
  ValList* list = KeyIsSystem(key) ? static_cast<ValList*>(m_pSystemVals.get()) : m_pPendingSettings.get();
  if (!list) return -1;
  std::int32_t r;
  {
    // The lock ends with this block, so TakeCollectKey and ApplySettings below run without it.
    ReadAccess lock(list);
    if (type == KVT_STRING) {
      // Text from the caller goes through BoundedText with its length, since it need not end in a
      // zero within those bytes.
      BoundedText text(value, static_cast<std::size_t>(length));
      r = list->SetVal(key, text.text);
    } else {
      r = list->SetVal(key, value);
    }
  }
  // A value the list refuses changes neither the collect ID or mode nor the current settings, even
  // when the commit flag is set.
  if (r != 0) return r;
  TakeCollectKey(key, value);
  // Without the flag the value stays pending, so a caller can store several and commit them with
  // the last one.
  if (flags & DC_HWVAL_COMMIT) ApplySettings(true);
  return 0;
}

// One entry of a packed image: `size` value bytes in wire form.
std::int32_t EmulatedDataCollector::ApplyWireEntry(std::uint32_t key, const unsigned char* value,
                                                   std::uint32_t size) {
  ValList* list = KeyIsSystem(key) ? static_cast<ValList*>(m_pSystemVals.get()) : m_pPendingSettings.get();
  if (!list) return -1;
  std::int32_t r;
  {
    ReadAccess lock(list);
    if (KeyValType(key) == KVT_STRING) {
      BoundedText text(value, size);
      r = list->SetPackedVal(key, text.text);
    } else {
      r = list->SetPackedVal(key, value);
    }
  }
  if (r != 0) return r;
  // The value is still in wire order here, so it is decoded before being stored, unlike the
  // host-form value SetHwVal hands to TakeCollectKey.
  if (key == MKEY_GEN_COLLECT_ID) m_nCollectId.store(ReadBigEndian32(value));
  if (key == MKEY_GEN_COLLECT_MODE) m_nCollectMode.store(ReadBigEndian32(value));
  return 0;
}

// Walks the packed image entry by entry: a two-byte big-endian key, for texts a two-byte length,
// then the value. A text of 3 bytes at offset 0 moves `off` to 2, 4 and finally 7.
std::int32_t EmulatedDataCollector::SetMultipleVals(MetaVals* list, std::int32_t, std::uint32_t*) {
  if (!list) return -1;
  void* image = nullptr;
  if (list->LockForRead(&image) != 0) return -1;
  const auto* p = static_cast<const unsigned char*>(image);
  const std::uint32_t n = p ? list->GetSize() : 0;
  // An empty or absent image counts as a failure, although the loop then has nothing to do.
  bool failed = n == 0;
  std::uint32_t applied = 0;
  std::uint32_t off = 0;
  // `off` never passes `n`, because each advance is checked first; the unsigned difference n - off
  // therefore cannot wrap.
  while (off < n) {
    if (n - off < 2) {
      failed = true;
      break;
    }
    const std::uint32_t key = (std::uint32_t{p[off]} << 8) | p[off + 1];
    off += 2;
    std::uint32_t size;
    switch (KeyValType(key)) {
      case KVT_INT:
      case KVT_FLOAT:
        size = 4;
        break;
      case KVT_DOUBLE:
        size = 8;
        break;
      case KVT_STRING:
        if (n - off < 2) {
          // At least the key has been consumed, so `n` is larger than what remains and the size
          // check below ends the walk.
          size = n;  // runs past the end
        } else {
          size = (std::uint32_t{p[off]} << 8) | p[off + 1];
          off += 2;
        }
        break;
      default:
        size = n;  // an entry of unknown size ends the walk
        break;
    }
    // Compared with the remaining bytes rather than as off + size, which could overflow.
    if (size > n - off) {
      failed = true;
      break;
    }
    // A refused entry does not stop the walk, since its size is known and the next key can still
    // be found.
    if (ApplyWireEntry(key, p + off, size) == 0)
      ++applied;
    else
      failed = true;
    off += size;
  }
  list->UnlockAfterRead(DATASTATE_UNCHANGED);
  // The last entry carries the commit: the pending settings apply once.
  if (applied > 0) ApplySettings(true);
  // -1 does not mean nothing happened: the entries that were accepted have already been applied.
  return failed ? -1 : 0;
}

bool EmulatedDataCollector::GetAsyncCmdStatus(std::uint32_t, std::int32_t* status) {
  if (status) *status = 0;
  return true;
}

std::int32_t EmulatedDataCollector::ForceInstInfoUpdate(std::uint32_t* sequence) {
  // fetch_add returns the count before the addition, so the first call yields 1, and simultaneous
  // callers get different numbers.
  const std::uint32_t n = m_nUpdateCounter.fetch_add(1) + 1;
  if (sequence) *sequence = n;
  return 0;
}

// Takes an entry from the tracker, fills in request and reply, and completes it before returning.
// The caller can pass the ID to GetAsyncResponse at once.
std::int32_t EmulatedDataCollector::SendAsyncRequest(const char* name, const void* data, std::int32_t length,
                                                     std::uint32_t* requestId) {
  if (!name || !requestId) return -1;
  const bool get = std::strcmp(name, kGetRegs) == 0;
  const bool set = !get && std::strcmp(name, kSetRegs) == 0;
  if (get) {
    TraceOut("EDC::SendAsyncRequest(): FPGA getb\r\n");
  } else if (set) {
    TraceOut("EDC::SendAsyncRequest(): FPGA setb\r\n");
  } else {
    TraceOut("EDC::SendAsyncRequest(): unknown ID (%s)\r\n", name);
    return -1;
  }
  AsyncRequestManager& tracker = AsyncRequestManager::Global();
  AsyncRequestEntry* e = tracker.NewRequest();
  if (!e) return -1;
  std::strncpy(e->m_szName, name, sizeof e->m_szName - 1);
  // strncpy writes no terminator when the name fills the space it was given.
  e->m_szName[sizeof e->m_szName - 1] = '\0';
  if (data && length >= 0 && static_cast<std::uint32_t>(length) <= e->m_nDataCapacity) {
    std::memcpy(e->m_Data, data, static_cast<std::size_t>(length));
    e->m_nDataLength = static_cast<std::uint32_t>(length);
  }

  // Answered at once.
  TraceOut("EDC::ProcessArp(): %s\r\n", e->m_szName);
  if (get) {
    static const std::uint32_t kRegs[8] = {0xABCDABCD, 0x00000001, 0x00000202, 0x00030303,
                                           0x04040404, 0x05050505, 0x06060606, 0x07070707};
    // The reply is eight 32-bit words, 32 bytes, copied in the host's byte order.
    std::memcpy(e->m_Response, kRegs, sizeof kRegs);
    e->m_nResponseLength = sizeof kRegs;
  } else {
    const std::uint32_t ack = 8;
    std::memcpy(e->m_Response, &ack, sizeof ack);
    e->m_nResponseLength = sizeof ack;
  }
  e->m_nResult = 0;
  const std::uint32_t id = e->m_nId;  // the entry is not ours after completion
  tracker.CompleteRequest(e);
  *requestId = id;
  return 0;
}

std::int32_t EmulatedDataCollector::GetAsyncResponse(std::uint32_t requestId, std::uint32_t* state,
                                                     std::int32_t* result, void* dest, std::int32_t* length) {
  return AsyncRequestManager::Global().TakeResponse(requestId, state, result, dest, length);
}

std::int32_t EmulatedDataCollector::RefreshSystemVals() {
  SystemVals* sys = m_pSystemVals.get();
  if (!sys) return -1;
  ReadAccess lock(sys);
  sys->SetInt(SYSKEY_FW_VER, 0x201);
  sys->SetInt(SYSKEY_FW_MINPCVER, 0x301);
  sys->SetInt(SYSKEY_FW_BOOTVER, 0x101);
  sys->SetInt(SYSKEY_FW_UPDVER, 0x10A);
  sys->SetInt(SYSKEY_FPGA_VER, 20);
  sys->SetInt(SYSKEY_HW_BRD_REVS, 0x01020304);
  sys->SetInt(SYSKEY_HW_IDENT_EXTRA, 1);
  sys->SetString(SYSKEY_HW_SERNUM, "1234");
  for (std::uint32_t key :
       {SYSKEY_SERNUM_CPU_BRD, SYSKEY_SERNUM_PWR_BRD, SYSKEY_SERNUM_IR_BRD, SYSKEY_SERNUM_LAS_BRD,
        SYSKEY_SERNUM_MODULATOR, SYSKEY_SERNUM_DETECTOR, SYSKEY_SERNUM_BRD7})
    sys->SetString(key, "1234");
  sys->SetString(SYSKEY_DISPLAY_NAME, "Emulator_1");
  sys->SetInt(SYSKEY_HW_INSTR_TYPE, 1);
  // The constant exceeds the largest signed 32-bit value; the cast keeps its bit pattern.
  sys->SetInt(SYSKEY_HW_FEATURES, static_cast<std::int32_t>(0xA5000001u));
  return 0;
}

std::int32_t EmulatedDataCollector::InitMetaVals() {
  MetaVals* cur = m_pCurrentSettings.get();
  if (!cur) return -1;
  // Stands when the system list is absent or holds no instrument type.
  std::int32_t instrType = 1;
  if (SystemVals* sys = m_pSystemVals.get()) {
    // This lock is released at the end of the block, before the settings lock is taken, so the two
    // are not held together here.
    ReadAccess lock(sys);
    std::int32_t v = 0;
    if (sys->GetInt(SYSKEY_HW_INSTR_TYPE, &v) == 0) instrType = v;
  }
  ReadAccess lock(cur);
  // Sampling technique and accessory.
  cur->SetInt(MKEY_HW_MODULATOR_TYPE, 1);
  cur->SetInt(MKEY_HW_SPL_TECH, 3);
  cur->SetInt(MKEY_HW_ATR_TYPE, 1);
  cur->SetInt(MKEY_HW_PATH_LEN, 3);
  cur->SetFloat(MKEY_HW_PATH_LEN_ADJUST, 0.0f);
  cur->SetInt(MKEY_HW_SPLTECH_TYPE, 2);
  cur->SetInt(MKEY_HW_SPLTECH_SUBFIELDS, 0x20402);
  cur->SetInt(MKEY_HW_SPLTECH_INFO2, 0);
  cur->SetInt(MKEY_HW_SPLTECH_INFO3, 0);
  cur->SetInt(MKEY_HW_SPLTECH_INFO4, 0);
  cur->SetInt(MKEY_HW_SPLTECH_INFO5, 2);
  cur->SetInt(MKEY_HW_SPLTECH_SERNUM, 5678);
  // Collection settings.
  cur->SetSettingInt(MKEY_GEN_RES, 4);
  cur->SetSettingInt(MKEY_GEN_PHASE_PTS, 512);
  cur->SetSettingInt(MKEY_GEN_PAD_LEFT, 128);
  cur->SetSettingInt(MKEY_GEN_PAD_RIGHT, 200);
  cur->SetSettingInt(MKEY_GEN_COADD_COUNT, 140);
  cur->SetSettingInt(MKEY_GEN_REJECT_MODE, 0);
  cur->SetSettingInt(MKEY_SBEAM_APODIZATION, 1);
  cur->SetSettingInt(MKEY_SBEAM_ZERO_FILL, 0);
  cur->SetSettingInt(MKEY_SBEAM_OFFSET_CORRECTION, 0);
  cur->SetSettingInt(MKEY_SBEAM_PHASE_TYPE, 1);
  cur->SetSettingInt(MKEY_SBEAM_PHASE_APODIZATION, 1);
  cur->SetSettingInt(MKEY_HW_TEC_TGT_TEMP, 40);
  cur->SetSettingFloat(MKEY_HW_IRSRC_TGT_VOLTS, 2.7f);
  cur->SetSettingInt(MKEY_HW_IRGAIN, 222);
  cur->SetSettingInt(MKEY_HW_LASGAIN, 200);
  cur->SetFloat(MKEY_SBEAM_LASWAVENUM, 7630.0f);
  cur->SetSettingFloat(MKEY_SBEAM_LASTEMP_INTERCEPT, 7636.98f);
  cur->SetSettingFloat(MKEY_SBEAM_LASTEMP_SLOPE, -0.47f);
  cur->SetSettingInt(MKEY_HW_INSTR_TYPE, instrType);
  // Servo.
  cur->SetInt(MKEY_HW_SERVO_RAMP, 16000);
  cur->SetInt(MKEY_HW_SERVO_UPPER, 22000);
  cur->SetInt(MKEY_HW_SERVO_LOWER, -6000);
  cur->SetInt(MKEY_HW_SERVO_MODE, 4);
  cur->SetInt(MKEY_HW_SERVO_CB_VOLTS, 2048);
  cur->SetInt(MKEY_HW_SERVO_PID, 0x08170600);
  // Status.
  cur->SetFloat(MKEY_HW_TEMP_CPU_BRD, 48.6f);
  cur->SetFloat(MKEY_HW_TEMP_PWR_BRD, 49.9f);
  cur->SetFloat(MKEY_HW_TEMP_IR_BRD, 50.0f);
  cur->SetFloat(MKEY_HW_TEMP_TEC_DEVICE, 40.0f);
  cur->SetFloat(MKEY_HW_TEMP_EXT0, 20.0f);
  cur->SetFloat(MKEY_HW_TEMP_EXT1, 10.0f);
  cur->SetFloat(MKEY_HW_TEC_CURRENT, 0.88f);
  cur->SetFloat(MKEY_HW_IRSRC_VOLTAGE, 2.71f);
  cur->SetFloat(MKEY_HW_IRSRC_CURRENT, 0.55f);
  // Done last and still under the lock, so the pending list starts with the full set of values
  // stored above.
  if (MetaVals* pend = m_pPendingSettings.get()) pend->CopyFrom(*cur);
  return 0;
}

std::int32_t EmulatedDataCollector::SetEmulatedSample(std::int32_t sample) {
  if (sample != EDC_SAMPLE_NONE && sample != EDC_SAMPLE_POLYSTYRENE) return -1;
  // The recordings are made here rather than on the collector's task, so
  // that the scan rhythm does not stall.
  if (sample == EDC_SAMPLE_POLYSTYRENE) PolystyreneBlocks();
  // Stored only after the recordings exist, so the task cannot see the film selected and have to
  // build them itself.
  m_nSample.store(sample);
  return 0;
}

std::int32_t EmulatedDataCollector::SetNoiseLevel(double level) {
  // Written as a negated range test because every comparison with NaN is false, so NaN is rejected
  // too.
  if (!(level >= 0.0 && level <= nalto::ScanNoise::kMaxLevel)) return -1;
  m_dNoiseLevel.store(level);
  return 0;
}

std::int32_t EmulatedDataCollector::ProduceScan() {
  // The scan rhythm, waited on the task's queue: a stop or the exit message
  // ends it at once. The instrument does not wait for processing: a scan
  // that finds the chain full is dropped and counted (PostScan).
  if (!WaitQuiet(m_nScanInterval)) return kScanInterrupted;

  const std::int32_t which = m_nNextBlock;
  // Gives 0, 1, 0, 1 and advances before the steps that can fail.
  m_nNextBlock = 1 - m_nNextBlock;
  const std::span<const std::int32_t> words = RecordedBlock(which, m_nSample.load());
  // SetFromWords is told to take kBlockWords words, so a recording of any other length is refused
  // here.
  m_pPendingBlock =
      words.size() == static_cast<std::size_t>(kBlockWords) ? AllocRawBlock(kBlockWords) : nullptr;
  if (!m_pPendingBlock) {
    TraceOut("EDC::Collect(): Allocation Error\n");
    // The failed scan uses up its number, leaving a gap in the numbers of the delivered scans.
    ++m_nScanCounter;
    return kScanNoMemory;
  }
  m_pPendingBlock->SetChannelPositions(1, 0);
  // Read once, so the test and the noise added use the same level even if SetNoiseLevel is called
  // meanwhile.
  const double noise = m_dNoiseLevel.load();
  if (noise > 0.0) {
    // The IR channel (even words) gets this scan's own detector noise.
    m_vNoisyWords.assign(words.begin(), words.end());
    // Works on a copy, because the recordings are shared and replayed. The seed is constant, so
    // the scan counter is what sets one scan's noise apart from the next.
    nalto::ScanNoise::AddToBlock(m_vNoisyWords.data(), m_vNoisyWords.size(), 0, kNoiseSeed, m_nScanCounter,
                                 noise);
    m_pPendingBlock->SetFromWords(m_vNoisyWords.data(), kBlockWords);
  } else {
    m_pPendingBlock->SetFromWords(words.data(), kBlockWords);
  }
  m_pPendingBlock->SetScanNum(m_nScanCounter++);

  MetaVals* meta = nullptr;
  ScanInfo* scan = NewScan(m_pPendingBlock, &meta);
  if (!scan) {
    m_pPendingBlock->Release();
    m_pPendingBlock = nullptr;
    return kScanNoMemory;
  }
  scan->SetScanNum(m_pPendingBlock->GetScanNum());
  if (meta) meta->SetInt(MKEY_HW_UNSTABLE_STILL, 0);

  PostScan(scan, meta);

  // The collector gives up its own hold only after posting; together with the failure path above,
  // this leaves m_pPendingBlock null between scans.
  m_pPendingBlock->Release();
  m_pPendingBlock = nullptr;
  return kScanOk;
}

}  // namespace nalto
