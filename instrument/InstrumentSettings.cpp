/*
 * Reads and writes instrument values by key and groups them into records for the application.
 * On-demand records are cached with valid flags under m_cacheLock; scan values are taken from scan
 * metadata by TakeScanValues under m_scanLock; larger settings go out as asynchronous requests
 * that WaitAsync polls. Record getters check the cache under the lock, read from the instrument
 * without it, and store under it again if the reads succeeded. Setters that change a cached record
 * update it, invalidate it or read it back. Memory banks, Bluetooth and network settings travel as
 * firmware messages through the collector instead.
 */
#include "InstrumentSettings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "DataCollector.h"
#include "DataManager.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataAllocators.h"
#include "NetConfigBody.h"
#include "Tick.h"
#include "TraceOut.h"
#include "ReadAccess.h"

namespace nalto {

namespace {

// Marks the write that completes a group. Earlier writes of the group leave it out, as
// SetLaserAdjustCoeffs does for the slope.
constexpr std::uint32_t kCommit = 0x01;
// Added where a change is to persist: the gain setters with a persist argument send kCommitKeep
// when it is true and kCommit when it is false.
constexpr std::uint32_t kKeep = 0x10;
constexpr std::uint32_t kCommitKeep = kCommit | kKeep;  // "17"

// Keys the instrument knows by number only.
constexpr std::uint32_t kKeyIrGainFlags = 0x1921;
constexpr std::uint32_t kKeyRidgelMctResistance = 0x1241;
constexpr std::uint32_t kKeyRidgelPreampGain = 0x1251;
constexpr std::uint32_t kKeyRidgelFanControl = 0x1261;
constexpr std::uint32_t kKeyRidgelFanSpeed = 0x1F71;
constexpr std::uint32_t kKeyMacAddress = 0x14AE;
constexpr std::uint32_t kKeyServo1 = 0x1871;
constexpr std::uint32_t kKeyServo2 = 0x1881;
constexpr std::uint32_t kKeyServo3 = 0x1891;
constexpr std::uint32_t kKeyPinDirs = 0x1751;
constexpr std::uint32_t kKeyPinVals = 0x1761;
constexpr std::uint32_t kKeyStatus1A04 = 0x1A04;
constexpr std::uint32_t kKeyTempExtra = 0x1934;
// The second battery counts as attached when SYSKEY_HW_BAT_ATTACHED is above 1.
constexpr std::uint32_t kKeyBat2Mfr = 0x184E;
constexpr std::uint32_t kKeyBat2Device = 0x185E;
constexpr std::uint32_t kKeyBat2Serial = 0x1869;
constexpr std::uint32_t kKeyBat2Status = 0x1D71;
constexpr std::uint32_t kKeyBat2Charge = 0x1D01;
constexpr std::uint32_t kKeyBat2MinsRemain = 0x1D11;
constexpr std::uint32_t kKeyBat2Temp = 0x1D44;
constexpr std::uint32_t kKeyBat2MilliVolts = 0x1D21;
constexpr std::uint32_t kKeyBat2MilliAmps = 0x1D31;
constexpr std::uint32_t kKeyNetStatus = 0xD821;
constexpr std::uint32_t kKeyGpsStatus = 0x1E01;
constexpr std::uint32_t kKeyGpsTimeHigh = 0x1E11;
constexpr std::uint32_t kKeyGpsTimeLow = 0x1E21;
constexpr std::uint32_t kKeyGpsLatitude = 0x1E35;
constexpr std::uint32_t kKeyGpsLongitude = 0x1E45;
constexpr std::uint32_t kKeyGpsAltitude = 0x1E54;
constexpr std::uint32_t kKeyGpsSpeed = 0x1E64;
constexpr std::uint32_t kKeyGpsQuality = 0x1E71;
constexpr std::uint32_t kKeyGpsHeading = 0x1E84;
// A word holds two readings, so the four keys fill the eight entries of the scan values' adc
// array.
constexpr std::uint32_t kKeyAdc[4] = {0x1F01, 0x1F11, 0x1F21, 0x1F31};
constexpr std::uint32_t kKeyPinValsIn = 0x1F41;
// In the order in which ReadHwInfo stores them: Board8Serial, Serial705, Serial706, Serial707.
constexpr std::uint32_t kKeyRidgelSerials[4] = {0x137E, 0x705E, 0x706E, 0x707E};

// Also the highest instrument type ReadEngineInfo accepts. It turns a higher type into 0, so
// raising this constant alone would stop IsRidgelLocked from recognising the type in the extended
// record.
constexpr std::int32_t kRidgelType = 8;
// Marks a temperature without a reading. GetExtTemps and GetExtTemp test for exact equality, which
// works because the same float constant is stored and compared.
constexpr float kNoTemp = 999.0f;

// Generic firmware messages.
constexpr std::uint32_t kMsgBtSettings = 72;
constexpr std::uint32_t kMsgGetNetConfig = 80;
constexpr std::uint32_t kMsgSetNetConfig = 81;
// Indexed by bank, like the set messages below, so the bank has to be checked as 0 or 1 before the
// lookup.
constexpr std::uint32_t kMsgGetOemNvmem[2] = {188, 190};
constexpr std::uint32_t kMsgSetOemNvmem[2] = {189, 191};
// The exact size of a bank: a read reply of another length is refused, and a write sends this many
// bytes.
constexpr std::int32_t kOemSize = 128;
constexpr std::int32_t kReplyCapacity = 1024;
constexpr std::int32_t kNetConfigSize = static_cast<std::int32_t>(NetConfigBody::kSize);

// Path request states.
constexpr std::uint32_t kRequestPending = 10;
// The one state that ends PathRequest with success. It keeps polling on kRequestPending and fails
// on other values.
constexpr std::uint32_t kRequestDone = 13;
constexpr std::int32_t kMaxFpgaRegs = 16;

// Uses the short form that DecodeVersion splits into two bytes: 0x400 is version 4.0.
constexpr std::uint32_t kHostVersion = 0x400;
// Version 1.85 in the short form, as 0x55 is 85. CheckVersions and GetLatestKnownFwVersion have
// the same version written out as 1 and 85, so the three places change together.
constexpr std::uint32_t kMinFwVersion = 0x155;

// A value outside 0 to hi becomes 0 and is not clamped: InRange(9, 8) gives 0, not 8.
std::int32_t InRange(std::int32_t v, std::int32_t hi) { return v >= 0 && v <= hi ? v : 0; }
// Byte 0 is the lowest. From the word 0x0205, byte 0 with bound 7 gives 5, and byte 1 with bound 2
// gives 2.
std::int32_t ByteInRange(std::uint32_t word, int byte, std::int32_t hi) {
  return InRange(static_cast<std::int32_t>((word >> (8 * byte)) & 0xFF), hi);
}
float NonNegative(float v) { return v < 0.0f ? 0.0f : v; }

// Puts the highest byte first whatever the byte order of the host: 0x12345678 becomes 12 34 56 78.
void PutBe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
// The bytes are widened to unsigned 32 bits before the shift; as a plain int, a first byte of 0x80
// or more would be shifted into the sign bit.
std::uint32_t GetBe32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Copies at most 31 characters. The memset leaves the last byte zero, so a text that was cut is
// still terminated.
void SetText(char (&dest)[32], const char* text) {
  std::memset(dest, 0, sizeof dest);
  std::strncpy(dest, text, sizeof dest - 1);
}

// Sub-field decoding of the sampling technique word by technique type:
// for each of the three sub-fields its byte and upper bound (-1: none).
struct SubFieldRule {
  std::int32_t hi[3];
};
// A type without a case uses no sub-fields, and the three decode to 0 whatever the word holds. A
// new type with more than one sub-field also has to be added to PackSubFields.
SubFieldRule SubFieldRuleFor(std::int32_t type) {
  switch (type) {
    case 2:
      return {{4, 4, 4}};
    case 3:
    case 7:
      return {{3, -1, -1}};
    case 4:
      return {{6, 2, 2}};
    case 5:
    case 6:
      return {{1, -1, -1}};
    case 8:
      return {{2, -1, -1}};
    default:
      return {{-1, -1, -1}};
  }
}
// Sub-field i sits in byte i of the word. For type 4, 0x00020106 gives 6, 1, 2. In 0x00030107 the
// bytes 7 and 3 exceed the bounds 6 and 2, so the result is 0, 1, 0.
void DecodeSubFields(std::int32_t type, std::uint32_t word, std::int32_t out[3]) {
  const SubFieldRule rule = SubFieldRuleFor(type);
  for (int i = 0; i < 3; ++i) out[i] = rule.hi[i] < 0 ? 0 : ByteInRange(word, i, rule.hi[i]);
}
// The reverse of DecodeSubFields: type 4 with 6, 1, 2 gives 0x00020106. Types other than 2 and 4
// carry s1 alone, and s2 and s3 are dropped.
std::uint32_t PackSubFields(std::int32_t type, std::int32_t s1, std::int32_t s2, std::int32_t s3) {
  if (type == 2 || type == 4)
    return ((static_cast<std::uint32_t>(s3) & 0xFF) << 16) | ((static_cast<std::uint32_t>(s2) & 0xFF) << 8) |
           (static_cast<std::uint32_t>(s1) & 0xFF);
  return static_cast<std::uint32_t>(s1);
}

// Turns the result code, where 0 is success, into a bool, so TakeScanValues can tell a missing key
// from a value of 0.
bool MetaInt(MetaVals* m, std::uint32_t key, std::int32_t* v) { return m->GetInt(key, v) == 0; }
bool MetaFloat(MetaVals* m, std::uint32_t key, float* v) { return m->GetFloat(key, v) == 0; }
bool MetaDouble(MetaVals* m, std::uint32_t key, double* v) { return m->GetDouble(key, v) == 0; }

}  // namespace

// Keeps both pointers without owning them, so they have to stay valid while the settings are in
// use. The connection type is loaded through its pointer when needed, so a new connection shows
// without a call here.
InstrumentSettings::InstrumentSettings(DataManager* dm, const std::atomic<std::int32_t>* commType)
    : m_pDataManager(dm), m_pCommType(commType) {}

void InstrumentSettings::SetAsyncTimings(const AsyncWaitTimings& t) {
  std::lock_guard<std::mutex> g(m_timingLock);
  m_Timings = t;
}

// Returns a copy, so a wait in progress keeps the timings it started with when SetAsyncTimings
// changes them.
AsyncWaitTimings InstrumentSettings::GetAsyncTimings() {
  std::lock_guard<std::mutex> g(m_timingLock);
  return m_Timings;
}

// The temperatures need the explicit marker: GetExtTemps would hand out a zero as a real reading.
InstrumentSettings::ScanValues InstrumentSettings::EmptyScanValues() {
  ScanValues s;
  s.temps = HwTemps{kNoTemp, kNoTemp, kNoTemp, kNoTemp, {kNoTemp, kNoTemp, kNoTemp, kNoTemp}, kNoTemp};
  return s;
}

// Clears flags and leaves the old records in place. With the instrument records no longer valid,
// IsRidgelLocked falls back on the connection type until one of them is read again.
void InstrumentSettings::InvalidateOnDemand() {
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_bInfoValid = m_bInfoExValid = m_bEngineValid = m_bSplTechValid = false;
  m_bHwInfoValid = m_bBat1Valid = m_bFeaturesValid = m_bResetValid = m_bPidValid = false;
}

void InstrumentSettings::ClearScanValues() {
  std::lock_guard<std::mutex> g(m_scanLock);
  m_Scan = EmptyScanValues();
}

// engine is true for setters of values that ReadEngineInfo also reads, such as the laser
// wavenumber. The path length adjustment is not among them, so SetPathLenAdjust passes false and
// the engine record stays cached.
void InstrumentSettings::InvalidateInfo(bool engine) {
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_bInfoValid = m_bInfoExValid = false;
  if (engine) m_bEngineValid = false;
}

// Drops the instrument, engine, hardware and battery records after a memory write. The accessory,
// feature, reset and PID caches stay valid.
void InstrumentSettings::InvalidateForNvMem() {
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_bInfoValid = m_bInfoExValid = m_bEngineValid = false;
  m_bHwInfoValid = m_bBat1Valid = false;
}

// ------------------------------------------------------------ value access

DataCollector* InstrumentSettings::Collector() {
  return m_pDataManager ? m_pDataManager->GetCollector(0) : nullptr;
}

// Writes *value on success only. Callers rely on this to preset a default or to keep an older
// value when the read fails.
std::int32_t InstrumentSettings::ReadInt(std::uint32_t key, std::int32_t* value) {
  std::int32_t v = 0, len = 4;
  const std::int32_t r = m_pDataManager ? m_pDataManager->GetHwVal(key, &v, &len, 0) : -1;
  if (r == 0) *value = v;
  return r;
}

std::int32_t InstrumentSettings::ReadFloat(std::uint32_t key, float* value) {
  float v = 0.0f;
  std::int32_t len = 4;
  const std::int32_t r = m_pDataManager ? m_pDataManager->GetHwVal(key, &v, &len, 0) : -1;
  if (r == 0) *value = v;
  return r;
}

std::int32_t InstrumentSettings::ReadText(std::uint32_t key, char (&dest)[32]) {
  char buf[64] = {};
  // Asks for 63 of the 64 zeroed bytes. A reported length outside 1 to 63 counts as an empty text,
  // and CopyInstrumentText then cuts to what dest can hold. After a failed read dest is cleared,
  // so no earlier text remains in it.
  std::int32_t len = sizeof buf - 1;
  const std::int32_t r = m_pDataManager ? m_pDataManager->GetHwVal(key, buf, &len, 0) : -1;
  if (r != 0) {
    std::memset(dest, 0, sizeof dest);
    return r;
  }
  const std::size_t n =
      len > 0 && len < static_cast<std::int32_t>(sizeof buf) ? static_cast<std::size_t>(len) : 0;
  CopyInstrumentText(dest, buf, n);
  return 0;
}

std::int32_t InstrumentSettings::WriteInt(std::uint32_t key, std::int32_t value, std::uint32_t flags) {
  return m_pDataManager ? m_pDataManager->SetHwVal(key, &value, 4, flags) : -1;
}

std::int32_t InstrumentSettings::WriteFloat(std::uint32_t key, float value, std::uint32_t flags) {
  return m_pDataManager ? m_pDataManager->SetHwVal(key, &value, 4, flags) : -1;
}

// A failed read gives -1, which the caller cannot tell from a stored value of -1.
std::int32_t InstrumentSettings::ReadValueOr(std::uint32_t key) {
  std::int32_t v = -1;
  return ReadInt(key, &v) == 0 ? v : -1;
}

// The size of the word tells two layouts apart. Below 0x1000000 the low two bytes are major and
// minor: 0x155 gives 1.85. From there on the four bytes are major, minor, build and revision:
// 0x01020304 gives 1.2.3.4.
HwVersion InstrumentSettings::DecodeVersion(std::uint32_t v) {
  auto b = [](std::uint32_t x) { return static_cast<std::uint8_t>(x & 0xFF); };
  if (v < 0x1000000) return HwVersion{b(v >> 8), b(v), 0, 0};
  return HwVersion{b(v >> 24), b(v >> 16), b(v >> 8), b(v)};
}

// Stops at a zero byte, at srcLength or after 31 characters, whichever comes first. Bytes from
// 0x80 up are shown as a question mark: 41 B0 42 becomes A?B.
void InstrumentSettings::CopyInstrumentText(char (&dest)[32], const char* src, std::size_t srcLength) {
  std::memset(dest, 0, sizeof dest);
  for (std::size_t i = 0; i < srcLength && i < sizeof dest - 1 && src[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    dest[i] = c >= 0x80 ? '?' : static_cast<char>(c);
  }
}

// ---------------------------------------------------------- asynchronous wait

std::int32_t InstrumentSettings::WaitAsync(std::uint32_t sequence) {
  const AsyncWaitTimings t = GetAsyncTimings();
  const auto poll = std::max<std::int64_t>(1, t.poll.count());
  // Poll time and poll count are raised to at least 1, which keeps the division valid. With a
  // limit of 1000 ms and a poll of 300 ms, polls is 3, and the status is asked for at 0, 300, 600
  // and 900 ms, not counting the time of the calls themselves.
  const std::int64_t polls = std::max<std::int64_t>(1, t.limit.count() / poll);
  for (std::int64_t i = 0; i <= polls; ++i) {
    std::int32_t status = 0;
    const std::int32_t r = m_pDataManager ? m_pDataManager->GetAsyncCmdStatus(sequence, &status) : -1;
    if (r < 0) return -1;  // no collector any more
    // A positive result means the request has finished, and its own outcome is in status; 0 means
    // it is still running.
    if (r > 0) return status;
    if (i < polls) SleepMs(static_cast<std::uint32_t>(poll));
  }
  TraceOut("Warning: request %u did not finish within %d ms\n", sequence, static_cast<int>(t.limit.count()));
  return -1;
}

// Sends one value and waits for its outcome. trace serves as the format string for TraceOut, so it
// has to contain one %d for the status. A positive send result is turned into -1, so callers see 0
// or a negative value.
std::int32_t InstrumentSettings::WriteAsync(std::uint32_t key, const void* value, std::int32_t length,
                                            std::uint32_t flags, const char* trace) {
  std::uint32_t seq = 0;
  const std::int32_t r = m_pDataManager ? m_pDataManager->SetHwValAsync(key, value, length, flags, &seq) : -1;
  if (r != 0) return r < 0 ? r : -1;  // not sent: nothing to wait for
  const std::int32_t status = WaitAsync(seq);
  TraceOut(trace, status);
  return status == 0 ? 0 : -1;
}

// Takes over the caller's reference to list and releases it whether or not the send worked, so
// callers must not use the list afterwards. A status other than 0 is reported as -1.
std::int32_t InstrumentSettings::SendSettings(MetaVals* list, std::int32_t kind, const char* trace) {
  std::uint32_t seq = 0;
  const std::int32_t r = m_pDataManager ? m_pDataManager->SetMultipleVals(list, kind, &seq) : -1;
  list->Release();
  if (r != 0) return -1;
  const std::int32_t status = WaitAsync(seq);
  TraceOut(trace, status);
  return status == 0 ? 0 : -1;
}

// Without a collector, or when the request is refused, the status stays -1. Otherwise it is
// returned as it came, so callers compare it with 0.
std::int32_t InstrumentSettings::ForceUpdate() {
  DataCollector* c = Collector();
  std::uint32_t seq = 0;
  std::int32_t status = -1;
  if (c && c->ForceInstInfoUpdate(&seq) == 0) status = WaitAsync(seq);
  TraceOut("Async ForceInstInfoUpdate() finished with status = %d\n", status);
  return status;
}

// -------------------------------------------------------- synchronous values

std::int32_t InstrumentSettings::GetIrGainVal() {
  const std::int32_t v = ReadValueOr(MKEY_HW_IRGAIN);
  TraceOut("GetIrGainVal(): Returning %d\n", v);
  return v;
}

std::int32_t InstrumentSettings::GetIrGainValEx(std::int32_t& gain) {
  gain = ReadValueOr(MKEY_HW_IRGAIN);
  std::int32_t flags = 0;
  std::int32_t ret = 0;
  // Needs two bits: flags < 0 tests bit 31, and flags & 1 tests bit 0. 0x80000001 gives 1, while
  // 0x00000001 or a failed read gives 0.
  if (ReadInt(kKeyIrGainFlags, &flags) == 0 && flags < 0 && (flags & 1)) ret = 1;
  TraceOut("GetIrGainValEx(): Gain = %d; Ret = %d)\n", gain, ret);
  return ret;
}

std::int32_t InstrumentSettings::GetLasGainVal() { return ReadValueOr(MKEY_HW_LASGAIN); }
std::int32_t InstrumentSettings::SetLasGainVal(std::int32_t gain) {
  return WriteInt(MKEY_HW_LASGAIN, gain, kCommitKeep);
}

// Fetches the stored gain for the setters that were called with -1. The stored value has to be
// exactly one byte, so the gain lies in 0 to 255; *gain is left alone on failure.
std::int32_t InstrumentSettings::NvMemDefault(std::uint32_t key, const char* error, std::int32_t* gain) {
  unsigned char buf[32] = {};
  std::int32_t len = sizeof buf;
  const std::int32_t r = GetNvMemVal(key, buf, &len);
  if (r != 0 || len != 1) {
    TraceOut("%s", error);
    return -1;
  }
  *gain = buf[0];
  return 0;
}

// A gain of -1 asks for the value stored in non-volatile memory. It is replaced before the sign
// test, which then refuses the other negative values.
std::int32_t InstrumentSettings::SetLasGainVal(std::int32_t gain, bool persist) {
  if (gain == -1 && NvMemDefault(MKEY_HW_LASGAIN,
                                 "Error: SetLasGainVal() got unexpected number of NVMEM bytes\n", &gain) != 0)
    return -1;
  if (gain < 0) return -1;
  return WriteInt(MKEY_HW_LASGAIN, gain, persist ? kCommitKeep : kCommit);
}

std::int32_t InstrumentSettings::GetRidgelMCTResistance() { return ReadValueOr(kKeyRidgelMctResistance); }
std::int32_t InstrumentSettings::SetRidgelMCTResistance(std::int32_t v) {
  return WriteInt(kKeyRidgelMctResistance, v, kCommitKeep);
}
std::int32_t InstrumentSettings::GetRidgelPreampGain() { return ReadValueOr(kKeyRidgelPreampGain); }
std::int32_t InstrumentSettings::SetRidgelPreampGain(std::int32_t v) {
  return WriteInt(kKeyRidgelPreampGain, v, kCommitKeep);
}
std::int32_t InstrumentSettings::GetRidgelFanControl() { return ReadValueOr(kKeyRidgelFanControl); }
std::int32_t InstrumentSettings::SetRidgelFanControl(std::int32_t v) {
  return WriteInt(kKeyRidgelFanControl, v, kCommitKeep);
}
std::int32_t InstrumentSettings::GetRidgelFanSpeed() { return ReadValueOr(kKeyRidgelFanSpeed); }

std::int32_t InstrumentSettings::GetMacAddress(char* text, int length) {
  if (!text || length <= 0) return -1;
  std::int32_t len = length;
  const std::int32_t r = m_pDataManager ? m_pDataManager->GetHwVal(kKeyMacAddress, text, &len, 0) : -1;
  // Whatever came back, the caller's text ends inside its buffer.
  if (r != 0) {
    text[0] = '\0';
    return r;
  }
  // Terminates twice: at the end of the buffer, in case the value fills it, and at the reported
  // length if that lies inside. With length 32 and 17 bytes returned, text[17] becomes zero.
  text[length - 1] = '\0';
  if (len >= 0 && len < length) text[len] = '\0';
  return 0;
}

std::int32_t InstrumentSettings::SetMacAddress(const char* text) {
  if (!text) return -1;
  // The terminating zero is counted and sent, so a text may have up to 31 characters.
  const std::size_t n = std::strlen(text) + 1;
  if (n > 32) return -1;  // a value holds at most 32 bytes
  return m_pDataManager
             ? m_pDataManager->SetHwVal(kKeyMacAddress, text, static_cast<std::int32_t>(n), kCommitKeep)
             : -1;
}

// The caller's buffer has to hold 32 bytes: that many are copied whatever the read returned, and
// the last of them is zero.
std::int32_t InstrumentSettings::GetDisplayName(char* text) {
  if (!text) return -1;
  char buf[33] = {};
  std::int32_t len = 32;
  const std::int32_t r = m_pDataManager ? m_pDataManager->GetHwVal(SYSKEY_DISPLAY_NAME, buf, &len, 0) : -1;
  buf[31] = '\0';
  std::memcpy(text, buf, 32);
  return r;
}

// Sends 32 bytes whatever the length of the name. The zero padding makes a short name replace the
// tail of a longer one, and names beyond 31 characters are cut.
std::int32_t InstrumentSettings::SetDisplayName(const char* text) {
  if (!text) return -1;
  char buf[32] = {};
  std::strncpy(buf, text, sizeof buf - 1);
  return m_pDataManager ? m_pDataManager->SetHwVal(SYSKEY_DISPLAY_NAME, buf, 32, kCommitKeep) : -1;
}

std::int32_t InstrumentSettings::GetServoMode() { return ReadValueOr(MKEY_HW_SERVO_MODE); }

std::int32_t InstrumentSettings::SetServoMode(std::int32_t mode) {
  WriteInt(MKEY_HW_SERVO_MODE, mode, kCommit);
  return 0;
}

std::int32_t InstrumentSettings::GetTecTargetTemp(float* temp) {
  std::int32_t v = 0;
  const std::int32_t r = ReadInt(MKEY_HW_TEC_TGT_TEMP, &v);
  if (r == 0 && temp) *temp = static_cast<float>(v);
  return r;
}

std::int32_t InstrumentSettings::SetTecTargetTemp(float temp) {
  if (!std::isfinite(temp)) return -1;
  std::int32_t v;
  // Casting a float outside the int range is undefined, so the ends are clamped first.
  // 2147483647.0f is rounded to 2147483648.0f, which is why the test uses >=. Inside the range the
  // fraction is dropped: 25.9 becomes 25.
  if (temp >= 2147483647.0f)
    v = std::numeric_limits<std::int32_t>::max();
  else if (temp <= -2147483648.0f)
    v = std::numeric_limits<std::int32_t>::min();
  else
    v = static_cast<std::int32_t>(temp);
  return WriteInt(MKEY_HW_TEC_TGT_TEMP, v, kCommit);
}

std::int32_t InstrumentSettings::GetIrSrcTargetVolts(float* volts) {
  float v = 0;
  const std::int32_t r = ReadFloat(MKEY_HW_IRSRC_TGT_VOLTS, &v);
  if (r == 0 && volts) *volts = v;
  return r;
}
std::int32_t InstrumentSettings::SetIrSrcTargetVolts(float volts) {
  return WriteFloat(MKEY_HW_IRSRC_TGT_VOLTS, volts, kCommit);
}

std::int32_t InstrumentSettings::GetLaserWaveNumber(float* wavenumber) {
  float v = 0;
  const std::int32_t r = ReadFloat(MKEY_SBEAM_LASWAVENUM, &v);
  if (r == 0 && wavenumber) *wavenumber = v;
  return r;
}

std::int32_t InstrumentSettings::SetLaserWaveNumber(float wavenumber) {
  const std::int32_t r = WriteFloat(MKEY_SBEAM_LASWAVENUM, wavenumber, kCommitKeep);
  // Comes after the write, so a record that is read again from here on picks up the new
  // wavenumber.
  InvalidateInfo(true);
  return r;
}

std::int32_t InstrumentSettings::GetPathLenAdjust(float* adjust) {
  float v = 0;
  const std::int32_t r = ReadFloat(MKEY_HW_PATH_LEN_ADJUST, &v);
  if (r == 0 && adjust) *adjust = v;
  return r;
}

std::int32_t InstrumentSettings::SetPathLenAdjust(float adjust) {
  const std::int32_t r = WriteFloat(MKEY_HW_PATH_LEN_ADJUST, adjust, kCommitKeep);
  InvalidateInfo(false);
  return r;
}

std::int32_t InstrumentSettings::GetLaserAdjustCoeffs(float* slope, float* intercept) {
  float s = 0, i = 0;
  if (ReadFloat(MKEY_SBEAM_LASTEMP_SLOPE, &s) == 0 && slope) *slope = s;
  const std::int32_t r = ReadFloat(MKEY_SBEAM_LASTEMP_INTERCEPT, &i);
  if (r == 0 && intercept) *intercept = i;
  return r;
}

std::int32_t InstrumentSettings::SetLaserAdjustCoeffs(const float* slope, const float* intercept) {
  std::int32_t r = -1;
  if (slope) {
    // When both values are given, the slope goes out without the commit flag and the intercept
    // commits the pair. Without a slope nothing is written, even if there is an intercept, and the
    // result is -1.
    r = WriteFloat(MKEY_SBEAM_LASTEMP_SLOPE, *slope, intercept ? kKeep : kCommitKeep);
    if (r == 0 && intercept) r = WriteFloat(MKEY_SBEAM_LASTEMP_INTERCEPT, *intercept, kCommitKeep);
  }
  InvalidateInfo(true);
  return r;
}

std::int32_t InstrumentSettings::ClearLaserAdjustCoeffs() {
  const std::int32_t unset = -1;  // 0xFFFFFFFF
  // An integer with all bits set goes into a key that is otherwise read and written as a float; as
  // an IEEE float that pattern is not a number.
  std::int32_t r = WriteInt(MKEY_SBEAM_LASTEMP_SLOPE, unset, kKeep);
  if (r == 0) r = WriteInt(MKEY_SBEAM_LASTEMP_INTERCEPT, unset, kCommitKeep);
  InvalidateInfo(true);
  return r;
}

std::int32_t InstrumentSettings::EnableLaserTempAdjust(bool enable) {
  // The key is an off switch, so enabling writes 0 and disabling writes 1.
  const std::int32_t r = WriteInt(MKEY_SBEAM_LASTEMP_CORR_OFF, enable ? 0 : 1, kCommit);
  InvalidateInfo(true);
  return r;
}

bool InstrumentSettings::IsLaserTempAdjustEnabled() {
  std::int32_t v = 0;
  // Reports disabled when the instrument answers exactly 1. Another value, or a failed read,
  // counts as enabled.
  return !(ReadInt(MKEY_SBEAM_LASTEMP_CORR_OFF, &v) == 0 && v == 1);
}

std::int32_t InstrumentSettings::GetLaserStandardizationType(std::int32_t* type) {
  std::int32_t v = 2;
  const std::int32_t r = ReadInt(MKEY_SBEAM_LASSTD_TYPE, &v);
  // A failed read and a value of -2 are both reported as type 2; the return value still tells a
  // failure from an answer.
  if (r != 0 || v == -2) v = 2;
  if (type) *type = v;
  return r;
}

std::int32_t InstrumentSettings::SetLaserStandardizationType(std::int32_t type) {
  std::int32_t r = -1;
  if (type >= 0 && type <= 2) r = WriteInt(MKEY_SBEAM_LASSTD_TYPE, type, kCommit);
  InvalidateInfo(true);
  return r;
}

std::int32_t InstrumentSettings::GetResetParams(std::int32_t* ramp, std::int32_t* upper,
                                                std::int32_t* lower) {
  std::int32_t v[3] = {};
  bool valid;
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    valid = m_bResetValid;
    // Copied even when it is not valid: ReadInt leaves an entry alone if its read fails, so the
    // caller then gets the last known value together with the error code.
    std::memcpy(v, m_Reset, sizeof v);
  }
  std::int32_t r = 0;
  if (!valid) {
    const std::uint32_t keys[3] = {MKEY_HW_SERVO_RAMP, MKEY_HW_SERVO_UPPER, MKEY_HW_SERVO_LOWER};
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
      const std::int32_t ri = ReadInt(keys[i], &v[i]);
      if (ri != 0) {
        ok = false;
        r = ri;
      }
    }
    // The three values are cached as a complete set, so after a partial failure the next call
    // reads them again.
    if (ok) {
      std::lock_guard<std::mutex> g(m_cacheLock);
      std::memcpy(m_Reset, v, sizeof v);
      m_bResetValid = true;
    }
  }
  if (ramp) *ramp = v[0];
  if (upper) *upper = v[1];
  if (lower) *lower = v[2];
  return r;
}

std::int32_t InstrumentSettings::SetResetParams(std::int32_t ramp, std::int32_t upper, std::int32_t lower) {
  WriteInt(MKEY_HW_SERVO_RAMP, ramp, kKeep);
  WriteInt(MKEY_HW_SERVO_UPPER, upper, kKeep);
  // Ramp and upper went out without the commit flag; this write commits the three together.
  WriteInt(MKEY_HW_SERVO_LOWER, lower, kCommitKeep);
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_Reset[0] = ramp;
  m_Reset[1] = upper;
  m_Reset[2] = lower;
  m_bResetValid = true;
  return 0;
}

std::int32_t InstrumentSettings::GetCbVolts(bool& enabled, std::uint32_t& high, std::uint32_t& low) {
  std::uint32_t v;
  {
    std::lock_guard<std::mutex> g(m_scanLock);
    v = m_Scan.cbVolts;
  }
  // Bit 31 is the enable flag, bits 16 to 27 hold the high value and bits 0 to 11 the low one:
  // 0x81230456 gives enabled, 0x123 and 0x456. The word comes from the last scan that carried it
  // and not from a read.
  enabled = (v & 0x80000000u) != 0;
  high = (v >> 16) & 0xFFF;
  low = v & 0xFFF;
  return 0;
}

std::int32_t InstrumentSettings::SetCbVolts(bool enabled, std::uint32_t value) {
  // TakeScanValues stores this same key, so value has to use the packed layout that GetCbVolts
  // takes apart.
  return WriteInt(MKEY_HW_SERVO_CB_VOLTS, static_cast<std::int32_t>((enabled ? 0x80000000u : 0u) | value),
                  kCommitKeep);
}

// The four settings are bytes of one word, in an order that depends on the instrument. 0x01020304
// gives w, x, y, z as 2, 3, 4, 1 on a Ridgel and as 1, 2, 3, 0 otherwise, where the lowest byte is
// ignored. If the read fails, the last known word is decoded and the error code returned.
std::int32_t InstrumentSettings::GetPidSettings(std::int32_t* w, std::int32_t* x, std::int32_t* y,
                                                std::int32_t* z) {
  std::uint32_t pid = 0;
  bool valid;
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    valid = m_bPidValid;
    pid = m_nPid;
  }
  std::int32_t r = 0;
  if (!valid) {
    std::int32_t v = 0;
    r = ReadInt(MKEY_HW_SERVO_PID, &v);
    if (r == 0) {
      pid = static_cast<std::uint32_t>(v);
      std::lock_guard<std::mutex> g(m_cacheLock);
      m_nPid = pid;
      m_bPidValid = true;
    }
  }
  auto b = [pid](int n) { return static_cast<std::int32_t>((pid >> (8 * n)) & 0xFF); };
  std::int32_t out[4];
  if (IsRidgel()) {
    out[0] = b(2), out[1] = b(1), out[2] = b(0), out[3] = b(3);
  } else {
    out[0] = b(3), out[1] = b(2), out[2] = b(1), out[3] = 0;
  }
  if (w) *w = out[0];
  if (x) *x = out[1];
  if (y) *y = out[2];
  if (z) *z = out[3];
  return r;
}

std::int32_t InstrumentSettings::SetPidSettings(std::int32_t w, std::int32_t x, std::int32_t y,
                                                std::int32_t z) {
  auto b = [](std::int32_t v) { return static_cast<std::uint32_t>(v) & 0xFF; };
  // The inverse of the two layouts in GetPidSettings, so they have to change together. Values are
  // cut to 8 bits, and z is dropped when the instrument is not a Ridgel.
  const std::uint32_t pid = IsRidgel() ? (b(z) << 24) | (b(w) << 16) | (b(x) << 8) | b(y)
                                       : (b(w) << 24) | (b(x) << 16) | (b(y) << 8);
  const std::int32_t r = WriteInt(MKEY_HW_SERVO_PID, static_cast<std::int32_t>(pid), kCommitKeep);
  if (r == 0) {
    std::lock_guard<std::mutex> g(m_cacheLock);
    m_nPid = pid;
    m_bPidValid = true;
  }
  return r;
}

std::int32_t InstrumentSettings::SetAppLedState(AppLedState state) {
  if (!m_pDataManager) return -1;
  m_pDataManager->SetAppLedState(state);
  return 0;
}

std::int32_t InstrumentSettings::SetActiveCollectState(bool active) {
  if (m_pDataManager) m_pDataManager->SetActiveCollectState(active);
  return -1;
}

std::int32_t InstrumentSettings::I2cIo_SetPinDirs(std::int32_t dirs) {
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    m_nPinDirs = dirs;
  }
  return WriteInt(kKeyPinDirs, dirs, kCommit);
}

std::int32_t InstrumentSettings::I2cIo_SetPinVals(std::int32_t vals) {
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    m_nPinValsSet = vals;
  }
  return WriteInt(kKeyPinVals, vals, kCommit);
}

void InstrumentSettings::SetServoSettings(const RidgelServoSettings* s) {
  if (!s) return;
  WriteInt(kKeyServo1, s->Values[0], kCommit);
  WriteInt(kKeyServo2, s->Values[1], kCommit);
  WriteInt(kKeyServo3, s->Values[2], kCommit);
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_Servo = *s;
}

void InstrumentSettings::GetServoSettings(RidgelServoSettings* s) {
  if (!s) return;
  ReadInt(kKeyServo1, &s->Values[0]);
  ReadInt(kKeyServo2, &s->Values[1]);
  ReadInt(kKeyServo3, &s->Values[2]);
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_Servo = *s;
}

// ---------------------------------------------------------------- scan values

void InstrumentSettings::TakeScanValues(MetaVals* meta) {
  if (!meta) return;
  // Asked before m_scanLock is taken, because IsRidgel locks m_cacheLock; this way the two locks
  // are not nested.
  const bool ridgel = IsRidgel();
  ReadAccess metaLock(meta);
  // Without read access this scan is skipped, and the values of earlier scans stay.
  if (!metaLock.Held()) return;
  // Held until the end, so a getter sees the values of one finished update and not a mix of two
  // scans.
  std::lock_guard<std::mutex> g(m_scanLock);
  ScanValues& s = m_Scan;

  MetaInt(meta, MKEY_IR_PEAK_VAL, &s.status.IrPeak);
  MetaInt(meta, MKEY_LAS_MAX_VAL, &s.status.LaserMax);
  MetaFloat(meta, MKEY_HW_IRSRC_VOLTAGE, &s.status.IrSourceVolts);
  MetaFloat(meta, MKEY_HW_IRSRC_CURRENT, &s.status.IrSourceAmps);
  MetaFloat(meta, kKeyStatus1A04, &s.status.Reserved1A04);
  MetaFloat(meta, MKEY_HW_TEC_CURRENT, &s.status.TecAmps);

  MetaFloat(meta, MKEY_HW_TEMP_CPU_BRD, &s.temps.CpuBoard);
  MetaFloat(meta, MKEY_HW_TEMP_PWR_BRD, &s.temps.PowerBoard);
  MetaFloat(meta, MKEY_HW_TEMP_IR_BRD, &s.temps.IrBoard);
  MetaFloat(meta, MKEY_HW_TEMP_TEC_DEVICE, &s.temps.TecDevice);
  MetaFloat(meta, MKEY_HW_TEMP_EXT0, &s.temps.External[0]);
  MetaFloat(meta, MKEY_HW_TEMP_EXT1, &s.temps.External[1]);
  MetaFloat(meta, MKEY_HW_TEMP_EXT2, &s.temps.External[2]);
  MetaFloat(meta, MKEY_HW_TEMP_EXT3, &s.temps.External[3]);
  if (!ridgel) MetaFloat(meta, kKeyTempExtra, &s.temps.Extra);

  BatStatus& b1 = s.bat.First;
  MetaInt(meta, MKEY_HW_BAT_STATUS, &b1.Status);
  MetaInt(meta, MKEY_HW_BAT_CHARGE_PCT, &b1.ChargePercent);
  MetaInt(meta, MKEY_HW_BAT_MINS_REMAIN, &b1.MinutesRemaining);
  if (!ridgel) MetaInt(meta, MKEY_HW_BAT_MINS_TO_FULL, &b1.MinutesToFull);
  if (ridgel) {
    MetaFloat(meta, MKEY_HW_BAT_TEMP, &b1.Temperature);
    MetaInt(meta, MKEY_HW_BAT_MILLIVOLTS, &b1.MilliVolts);
    MetaInt(meta, MKEY_HW_BAT_MILLIAMPS, &b1.MilliAmps);
    BatStatus& b2 = s.bat.Second;
    MetaInt(meta, kKeyBat2Status, &b2.Status);
    MetaInt(meta, kKeyBat2Charge, &b2.ChargePercent);
    MetaInt(meta, kKeyBat2MinsRemain, &b2.MinutesRemaining);
    MetaFloat(meta, kKeyBat2Temp, &b2.Temperature);
    MetaInt(meta, kKeyBat2MilliVolts, &b2.MilliVolts);
    MetaInt(meta, kKeyBat2MilliAmps, &b2.MilliAmps);
  }

  // Rewritten by every scan that gets this far: one without the key sets Present back to 0.
  s.net.Present = MetaInt(meta, kKeyNetStatus, &s.net.Value) ? 1 : 0;

  if (ridgel) {
    GpsData& gps = s.gps;
    std::int32_t v = 0;
    if (MetaInt(meta, kKeyGpsStatus, &v)) {
      gps.StatusLow = static_cast<std::uint32_t>(v) & 0xFFFF;
      gps.StatusHigh = static_cast<std::uint32_t>(v) >> 16;
    }
    std::int32_t hi = 0, lo = 0;
    const bool haveHi = MetaInt(meta, kKeyGpsTimeHigh, &hi);
    const bool haveLo = MetaInt(meta, kKeyGpsTimeLow, &lo);
    // A half replaces its own 32 bits and leaves the other as it was. The cast to unsigned keeps a
    // low word above 0x7FFFFFFF from being sign-extended over the high half. High 1 and low 2 give
    // 0x0000000100000002.
    if (haveHi) gps.Time = (std::uint64_t{static_cast<std::uint32_t>(hi)} << 32) | (gps.Time & 0xFFFFFFFFu);
    if (haveLo) gps.Time = (gps.Time & 0xFFFFFFFF00000000ull) | static_cast<std::uint32_t>(lo);
    MetaDouble(meta, kKeyGpsLatitude, &gps.Latitude);
    MetaDouble(meta, kKeyGpsLongitude, &gps.Longitude);
    MetaFloat(meta, kKeyGpsAltitude, &gps.Altitude);
    MetaFloat(meta, kKeyGpsSpeed, &gps.Speed);
    if (MetaInt(meta, kKeyGpsQuality, &v)) {
      const auto q = static_cast<std::uint32_t>(v);
      // Fields are packed from the low end: 4 bits, 4 bits, 6 bits and 6 bits. 0x4539 gives 9
      // satellites, fix type 3, Hdop 5 and Vdop 1.
      gps.Satellites = q & 0xF;
      gps.FixType = (q >> 4) & 0xF;
      gps.Hdop = (q >> 8) & 0x3F;
      gps.Vdop = (q >> 14) & 0x3F;
    }
    MetaFloat(meta, kKeyGpsHeading, &gps.Heading);
  }

  std::int32_t v = 0;
  // The first key alone decides that readings exist; until it has been seen, I2cAdc_GetReadings
  // returns -1.
  if (MetaInt(meta, kKeyAdc[0], &v)) s.adcSeen = true;
  for (int i = 0; i < 4; ++i) {
    if (!MetaInt(meta, kKeyAdc[i], &v)) continue;
    // The high half comes first: word i fills entries 2i and 2i + 1. For i = 1, 0x00120034 puts
    // 0x12 into adc[2] and 0x34 into adc[3]. A word missing from the scan leaves its two entries
    // alone.
    s.adc[2 * i] = static_cast<std::int32_t>((static_cast<std::uint32_t>(v) >> 16) & 0xFFFF);
    s.adc[2 * i + 1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) & 0xFFFF);
  }
  if (MetaInt(meta, kKeyPinValsIn, &s.pins)) s.pinsSeen = true;
  if (MetaInt(meta, MKEY_HW_SERVO_CB_VOLTS, &v)) s.cbVolts = static_cast<std::uint32_t>(v);

  std::int32_t c[4];
  // The four counts are needed together. If one is missing, the status is not updated and the
  // previous counts remain the ones to compare with.
  if (MetaInt(meta, MKEY_HW_BTN_1_DOWN_COUNT, &c[0]) && MetaInt(meta, MKEY_HW_BTN_1_UP_COUNT, &c[1]) &&
      MetaInt(meta, MKEY_HW_BTN_2_DOWN_COUNT, &c[2]) && MetaInt(meta, MKEY_HW_BTN_2_UP_COUNT, &c[3])) {
    // The first set of counts has nothing to be compared with, so it is just stored.
    if (s.buttonsSeen) {
      const std::int32_t* p = s.buttons;
      std::uint32_t w = 0;
      if (c[0] != c[1]) w |= 0x001;
      if (c[0] != p[0]) w |= 0x002;
      if (c[1] != p[1]) w |= 0x004;
      if (c[2] != c[3]) w |= 0x100;
      if (c[2] != p[2]) w |= 0x200;
      if (c[3] != p[3]) w |= 0x400;
      // 0x606 covers the four change bits, which stay set until ClearButtonStatus, while 0x001 and
      // 0x100 follow the latest scan. After counts of 3, 3, 0, 0 a scan with 4, 3, 0, 0 gives
      // 0x003, and then one with 4, 4, 0, 0 gives 0x006.
      s.buttonStatus = w | (s.buttonStatus & 0x606);
    }
    std::memcpy(s.buttons, c, sizeof c);
    s.buttonsSeen = true;
  }
}

// Hands out a copy of what TakeScanValues last stored, without asking the instrument, so the
// values are as old as the last scan taken.
std::int32_t InstrumentSettings::GetHwStatus(HwStatus* out) {
  if (!out) return -1;
  std::lock_guard<std::mutex> g(m_scanLock);
  *out = m_Scan.status;
  return 0;
}

std::int32_t InstrumentSettings::GetHwTemps(HwTemps* out) {
  if (!out) return -1;
  std::lock_guard<std::mutex> g(m_scanLock);
  *out = m_Scan.temps;
  return 0;
}

// Built from the same stored temperatures as GetHwTemps, leaving out Extra. Sensors without a
// reading show the 999 marker here as well.
std::int32_t InstrumentSettings::GetRidgelHwTemps(RidgelHwTemps* out) {
  if (!out) return -1;
  std::lock_guard<std::mutex> g(m_scanLock);
  const HwTemps& t = m_Scan.temps;
  *out = RidgelHwTemps{t.CpuBoard,
                       t.PowerBoard,
                       t.IrBoard,
                       t.TecDevice,
                       {t.External[0], t.External[1], t.External[2], t.External[3]}};
  return 0;
}

std::int32_t InstrumentSettings::GetBatStatus(BatStatus* out) {
  if (!out) return -1;
  std::lock_guard<std::mutex> g(m_scanLock);
  *out = m_Scan.bat.First;
  return 0;
}

std::int32_t InstrumentSettings::GetBatStatusEx(BatStatusEx* out) {
  if (!out) return -1;
  std::lock_guard<std::mutex> g(m_scanLock);
  *out = m_Scan.bat;
  return 0;
}

std::int32_t InstrumentSettings::GetNetStatus(NetStatus* out) {
  if (!out) return -1;
  std::lock_guard<std::mutex> g(m_scanLock);
  *out = m_Scan.net;
  return 0;
}

std::int32_t InstrumentSettings::GetGpsData(GpsData* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> g(m_scanLock);
  *out = m_Scan.gps;
  return 0;
}

std::int32_t InstrumentSettings::I2cAdc_GetReadings(std::int32_t* readings) {
  std::lock_guard<std::mutex> g(m_scanLock);
  if (!readings || !m_Scan.adcSeen) return -1;
  std::memcpy(readings, m_Scan.adc, sizeof m_Scan.adc);
  return 0;
}

std::int32_t InstrumentSettings::I2cIo_GetPinVals(std::int32_t* vals) {
  std::lock_guard<std::mutex> g(m_scanLock);
  if (!vals || !m_Scan.pinsSeen) return -1;
  *vals = m_Scan.pins;
  return 0;
}

std::int32_t InstrumentSettings::GetExtTemps(float* t0, float* t1, float* t2, float* t3) {
  float* outs[4] = {t0, t1, t2, t3};
  std::lock_guard<std::mutex> g(m_scanLock);
  // Collects a bit for each output that was written: readings for t0 and t2 give 1 + 4 = 5. With
  // none the result is -2. A null pointer skips its sensor, and an output without a reading keeps
  // the caller's value.
  std::int32_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    if (!outs[i] || m_Scan.temps.External[i] == kNoTemp) continue;
    *outs[i] = m_Scan.temps.External[i];
    bits |= 1 << i;
  }
  return bits ? bits : -2;
}

std::int32_t InstrumentSettings::GetExtTemp(float* temp) {
  std::lock_guard<std::mutex> g(m_scanLock);
  if (!temp || m_Scan.temps.Extra == kNoTemp) return -2;
  *temp = m_Scan.temps.Extra;
  return 1;
}

std::uint32_t InstrumentSettings::GetButtonStatus() {
  std::lock_guard<std::mutex> g(m_scanLock);
  return m_Scan.buttonStatus;
}

void InstrumentSettings::ClearButtonStatus() {
  std::lock_guard<std::mutex> g(m_scanLock);
  // The stored counts stay, so changes that were seen before the clearing are not reported again
  // by the next scan.
  m_Scan.buttonStatus = 0;
}

bool InstrumentSettings::IsRidgelLocked() const {
  if (m_bInfoExValid) return m_InfoEx.InstrumentType == kRidgelType;
  if (m_bInfoValid) return m_Info.InstrumentType == kRidgelType;
  const std::int32_t ct = m_pCommType ? m_pCommType->load() : 0;
  return ct == CommType_WinUSB || ct == CommType_MsgQueue;
}

bool InstrumentSettings::IsRidgel() {
  std::lock_guard<std::mutex> g(m_cacheLock);
  return IsRidgelLocked();
}

// ---------------------------------------------------------- on-demand records

bool InstrumentSettings::ReadInstrumentInfo(InstrumentInfo& r) {
  r = InstrumentInfo{};
  // The form ok &= still makes the later reads after a failure, where && would skip them. The
  // record is thus filled as far as possible, and the result tells whether the reads succeeded
  // without exception.
  bool ok = ReadInt(SYSKEY_HW_INSTR_TYPE, &r.InstrumentType) == 0;
  ok &= ReadInt(MKEY_HW_MODULATOR_TYPE, &r.ModulatorType) == 0;
  ok &= ReadInt(MKEY_HW_SPL_TECH, &r.SplTech) == 0;
  ok &= ReadInt(MKEY_HW_ATR_TYPE, &r.AtrType) == 0;
  ok &= ReadInt(MKEY_HW_PATH_LEN, &r.PathLen) == 0;
  ok &= ReadFloat(MKEY_HW_PATH_LEN_ADJUST, &r.PathLenAdjust) == 0;
  ok &= ReadFloat(MKEY_SBEAM_LASWAVENUM, &r.LaserWaveNumber) == 0;
  ok &= ReadFloat(MKEY_SBEAM_LASTEMP_SLOPE, &r.LaserTempSlope) == 0;
  ok &= ReadFloat(MKEY_SBEAM_LASTEMP_INTERCEPT, &r.LaserTempIntercept) == 0;
  return ok;
}

// Coded fields pass through InRange or ByteInRange, so a code above its bound becomes 0. v is set
// back to 0 before the next read, so that a failed read yields 0 and not the value of the field
// before it.
bool InstrumentSettings::ReadEngineInfo(EngineInfo& r) {
  r = EngineInfo{};
  r.Version = 1;
  std::int32_t v = 0;
  bool ok = ReadInt(SYSKEY_HW_INSTR_TYPE, &v) == 0;
  r.InstrumentType = InRange(v, 8);
  v = 0;
  const bool features = ReadInt(SYSKEY_HW_FEATURES, &v) == 0;
  ok &= features;
  const auto f = static_cast<std::uint32_t>(v);
  // The top byte 0xA5 marks a usable feature word: 0xA5000003 is kept whole, while 0x00000003
  // becomes 0.
  r.HwFeatures = (f >> 24) == 0xA5 ? f : 0;
  v = 0;
  ok &= ReadInt(MKEY_HW_MODULATOR_TYPE, &v) == 0;
  r.ModulatorType = InRange(v, 3);
  v = 0;
  ok &= ReadInt(MKEY_HW_ENGINE_INFO0, &v) == 0;
  r.Detector = ByteInRange(static_cast<std::uint32_t>(v), 0, 7);
  r.DetectorOption = ByteInRange(static_cast<std::uint32_t>(v), 1, 2);
  v = 0;
  ok &= ReadInt(MKEY_HW_ENGINE_INFO1, &v) == 0;
  r.Source = ByteInRange(static_cast<std::uint32_t>(v), 0, 2);
  v = 0;
  ok &= ReadInt(MKEY_HW_ENGINE_INFO2, &v) == 0;
  r.Electronics = ByteInRange(static_cast<std::uint32_t>(v), 0, 5);
  v = 0;
  ok &= ReadInt(MKEY_HW_ENGINE_INFO3, &v) == 0;
  r.Enclosure = ByteInRange(static_cast<std::uint32_t>(v), 0, 2);
  ok &= ReadFloat(MKEY_SBEAM_LASWAVENUM, &r.LaserWaveNumber) == 0;
  ok &= ReadFloat(MKEY_SBEAM_LASTEMP_SLOPE, &r.LaserTempSlope) == 0;
  ok &= ReadFloat(MKEY_SBEAM_LASTEMP_INTERCEPT, &r.LaserTempIntercept) == 0;
  return ok;
}

bool InstrumentSettings::ReadSplTechInfo(SplTechInfo& r) {
  r = SplTechInfo{};
  r.Version = 1;
  bool ok = ReadInt(MKEY_HW_SPLTECH_SERNUM, &r.SerialNumber) == 0;
  std::int32_t v = 0;
  ok &= ReadInt(MKEY_HW_SPLTECH_TYPE, &v) == 0;
  r.Type = ByteInRange(static_cast<std::uint32_t>(v), 0, 8);
  v = 0;
  ok &= ReadInt(MKEY_HW_SPLTECH_SUBFIELDS, &v) == 0;
  std::int32_t sub[3];
  // The type has to be known by now, as it decides which bytes of the word are used and what their
  // bounds are.
  DecodeSubFields(r.Type, static_cast<std::uint32_t>(v), sub);
  r.SubField1 = sub[0];
  r.SubField2 = sub[1];
  r.SubField3 = sub[2];
  v = 0;
  ok &= ReadInt(MKEY_HW_SPLTECH_INFO5, &v) == 0;
  r.Option = ByteInRange(static_cast<std::uint32_t>(v), 0, 5);
  const std::uint32_t floats[6] = {MKEY_HW_SPLTECH_PATH_LEN0, MKEY_HW_SPLTECH_PATH_LEN1,
                                   MKEY_HW_SPLTECH_PATH_LEN2, MKEY_HW_SPLTECH_FLOAT0,
                                   MKEY_HW_SPLTECH_FLOAT1,    MKEY_HW_SPLTECH_FLOAT2};
  // Entries 0 to 2 go to PathLen and 3 to 5 to Extra, so i = 4 lands in Extra[1]. A negative
  // number is stored as 0.
  for (int i = 0; i < 6; ++i) {
    float f = 0;
    ok &= ReadFloat(floats[i], &f) == 0;
    (i < 3 ? r.PathLen[i] : r.Extra[i - 3]) = NonNegative(f);
  }
  TraceOut("+++ Set SplTech SN = %0d\n", r.SerialNumber);
  return ok;
}

bool InstrumentSettings::ReadHwInfo(RidgelHwInfo& r, bool ridgel) {
  r = RidgelHwInfo{};
  HwInfo& h = r.Base;
  bool ok = true;
  const std::uint32_t versions[4] = {SYSKEY_FW_VER, SYSKEY_FW_BOOTVER, SYSKEY_FW_UPDVER, SYSKEY_FPGA_VER};
  HwVersion* dest[4] = {&h.FirmwareVersion, &h.BootVersion, &h.UpdateVersion, &h.FpgaVersion};
  // versions and dest are walked in parallel, so their entries have to stay in the same order.
  for (int i = 0; i < 4; ++i) {
    std::int32_t v = 0;
    ok &= ReadInt(versions[i], &v) == 0;
    *dest[i] = DecodeVersion(static_cast<std::uint32_t>(v));
  }
  ok &= ReadText(SYSKEY_HW_SERNUM, h.SerialNumber) == 0;
  h.Reserved = 0;
  ok &= ReadInt(SYSKEY_HW_BRD_REVS, &h.BoardRevisions) == 0;
  ok &= ReadInt(SYSKEY_HW_IDENT_EXTRA, &h.IdentExtra) == 0;
  ok &= ReadText(SYSKEY_SERNUM_CPU_BRD, h.CpuBoardSerial) == 0;
  ok &= ReadText(SYSKEY_SERNUM_PWR_BRD, h.PowerBoardSerial) == 0;
  ok &= ReadText(SYSKEY_SERNUM_IR_BRD, h.IrBoardSerial) == 0;
  ok &= ReadText(SYSKEY_SERNUM_LAS_BRD, h.LaserBoardSerial) == 0;
  ok &= ReadText(SYSKEY_SERNUM_MODULATOR, h.ModulatorSerial) == 0;
  ok &= ReadText(SYSKEY_SERNUM_DETECTOR, h.DetectorSerial) == 0;
  ok &= ReadText(SYSKEY_SERNUM_BRD7, h.Board7Serial) == 0;
  // These four serial numbers are asked for on a Ridgel alone. Elsewhere they stay as initialised
  // and do not count as failed reads, so the record can still be cached.
  if (ridgel) {
    ok &= ReadText(kKeyRidgelSerials[0], r.Board8Serial) == 0;
    ok &= ReadText(kKeyRidgelSerials[1], r.Serial705) == 0;
    ok &= ReadText(kKeyRidgelSerials[2], r.Serial706) == 0;
    ok &= ReadText(kKeyRidgelSerials[3], r.Serial707) == 0;
  }
  return ok;
}

bool InstrumentSettings::ReadBattery(BatInfo& r, bool second) {
  r = BatInfo{};
  std::int32_t attached = 0;
  bool ok = ReadInt(SYSKEY_HW_BAT_ATTACHED, &attached) == 0;
  // For the second battery the count becomes 0 or 1: a count of 2 gives 1, and a count of 1 gives
  // 0. The first battery keeps the number as read.
  r.Attached = second ? (attached > 1 ? 1 : 0) : attached;
  // Without a battery, or when the count cannot be read, no further keys are asked for and the
  // names become NA. A missing battery is not a failure: ok stays true.
  if (ok && r.Attached != 0) {
    ok &= ReadText(second ? kKeyBat2Mfr : SYSKEY_HW_BAT_MFR, r.Manufacturer) == 0;
    ok &= ReadText(second ? kKeyBat2Device : SYSKEY_HW_BAT_DEVICE, r.DeviceName) == 0;
    ok &= ReadInt(second ? kKeyBat2Serial : SYSKEY_HW_BAT_SERNUM, &r.SerialNumber) == 0;
  } else {
    SetText(r.Manufacturer, "NA");
    SetText(r.DeviceName, "NA");
    r.SerialNumber = 0;
  }
  return ok;
}

// The instrument is read without the lock, so other callers are not held up; two threads may both
// read, and the later record stays cached. A record with failed reads is handed out but not
// cached, so the next call tries again.
std::int32_t InstrumentSettings::GetInstrumentInfo(InstrumentInfo* out) {
  if (!out) return -1;
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    if (m_bInfoValid) {
      *out = m_Info;
      return 0;
    }
  }
  InstrumentInfo r;
  const bool ok = ReadInstrumentInfo(r);
  std::lock_guard<std::mutex> g(m_cacheLock);
  if (ok) {
    m_Info = r;
    m_bInfoValid = true;
  }
  *out = r;
  return 0;
}

// refresh skips the cached record but does not force an update on the instrument first, as
// GetSplTechInfo does. out may be null when a caller just wants the cache refilled, as
// SetEngineInfo does.
std::int32_t InstrumentSettings::GetEngineInfo(EngineInfo* out, bool refresh) {
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    if (m_bEngineValid && !refresh) {
      if (out) *out = m_Engine;
      return 0;
    }
  }
  EngineInfo r;
  const bool ok = ReadEngineInfo(r);
  std::lock_guard<std::mutex> g(m_cacheLock);
  if (ok) {
    m_Engine = r;
    m_bEngineValid = true;
  }
  if (out) *out = r;
  return 0;
}

std::int32_t InstrumentSettings::GetSplTechInfo(SplTechInfo* out, bool refresh) {
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    if (m_bSplTechValid && !refresh) {
      if (out) *out = m_SplTech;
      return 0;
    }
  }
  // Has the instrument update its information before the keys are read. If that fails, the record
  // is still read and handed out, and the method returns -1.
  const std::int32_t update = refresh ? ForceUpdate() : 0;
  SplTechInfo r;
  const bool ok = ReadSplTechInfo(r);
  std::lock_guard<std::mutex> g(m_cacheLock);
  if (ok) {
    m_SplTech = r;
    m_bSplTechValid = true;
  }
  if (out) *out = r;
  return update == 0 ? 0 : -1;
}

std::int32_t InstrumentSettings::GetInstrumentInfoEx(InstrumentInfoEx* out, bool refresh, bool& fresh) {
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    if (m_bInfoExValid && !refresh) {
      if (out) *out = m_InfoEx;
      fresh = true;
      return 0;
    }
  }
  const std::int32_t update = refresh ? ForceUpdate() : 0;
  // A failed update shows here and not in the return value, which is 0 in that case too.
  fresh = update == 0;
  EngineInfo e;
  bool ok = ReadEngineInfo(e);
  TraceOut("+++ LASWAVENUM = %f\n", static_cast<double>(e.LaserWaveNumber));
  std::uint32_t bits;
  // The bit pattern is traced beside the number; memcpy gets at it without the aliasing violation
  // of a pointer cast.
  std::memcpy(&bits, &e.LaserTempSlope, 4);
  TraceOut("+++ LASTEMP_SLOPE = %f (0x%08X)\n", static_cast<double>(e.LaserTempSlope), bits);
  std::memcpy(&bits, &e.LaserTempIntercept, 4);
  TraceOut("+++ LASTEMP_INTERCEPT = %f (0x%08X)\n", static_cast<double>(e.LaserTempIntercept), bits);
  SplTechInfo s;
  ok &= ReadSplTechInfo(s);
  InstrumentInfoEx r{};
  r.Version = 2;
  // The copies below move the tails of two records as blocks, so the layouts have to agree. These
  // checks stop the build when the sizes drift apart, for example after a field was added to one
  // record alone.
  static_assert(offsetof(InstrumentInfoEx, SplTechSerialNumber) -
                    offsetof(InstrumentInfoEx, InstrumentType) ==
                sizeof(EngineInfo) - offsetof(EngineInfo, InstrumentType));
  static_assert(sizeof(InstrumentInfoEx) - offsetof(InstrumentInfoEx, SplTechSerialNumber) ==
                sizeof(SplTechInfo) - offsetof(SplTechInfo, SerialNumber));
  // Starts at InstrumentType, so the engine record's Version of 1 is not copied over the 2 set
  // above.
  std::memcpy(&r.InstrumentType, &e.InstrumentType,
              sizeof(EngineInfo) - offsetof(EngineInfo, InstrumentType));
  std::memcpy(&r.SplTechSerialNumber, &s.SerialNumber,
              sizeof(SplTechInfo) - offsetof(SplTechInfo, SerialNumber));
  std::lock_guard<std::mutex> g(m_cacheLock);
  // One pass fills three caches, and just when the reads for both parts succeeded, so the three
  // records agree with each other.
  if (ok) {
    m_InfoEx = r;
    m_bInfoExValid = true;
    m_Engine = e;
    m_bEngineValid = true;
    m_SplTech = s;
    m_bSplTechValid = true;
  }
  if (out) *out = r;
  return 0;
}

std::int32_t InstrumentSettings::GetHwFeatures(std::uint32_t* features) {
  if (!features) return -1;
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    if (m_bFeaturesValid) {
      *features = m_nFeatures;
      return 0;
    }
  }
  std::int32_t v = 0;
  if (ReadInt(SYSKEY_HW_FEATURES, &v) != 0) {
    *features = 0;
    return -1;  // not cached: the next call asks again
  }
  const auto f = static_cast<std::uint32_t>(v);
  const bool valid = (f >> 24) == 0xA5;
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_nFeatures = valid ? f : 0;
  m_bFeaturesValid = true;
  *features = m_nFeatures;
  return valid ? 0 : -1;
}

// Reads the extended record and hands out its base part, so both getters share one cache entry.
std::int32_t InstrumentSettings::GetHwInfo(HwInfo* out) {
  RidgelHwInfo r;
  if (!out) return -1;
  const std::int32_t status = GetRidgelHwInfo(&r);
  *out = r.Base;
  return status;
}

std::int32_t InstrumentSettings::GetRidgelHwInfo(RidgelHwInfo* out) {
  if (!out) return -1;
  bool ridgel;
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    if (m_bHwInfoValid) {
      *out = m_HwInfo;
      return 0;
    }
    // Uses the variant for a lock already held; IsRidgel would lock m_cacheLock a second time and
    // deadlock.
    ridgel = IsRidgelLocked();
  }
  RidgelHwInfo r;
  const bool ok = ReadHwInfo(r, ridgel);
  std::lock_guard<std::mutex> g(m_cacheLock);
  if (ok) {
    m_HwInfo = r;
    m_bHwInfoValid = true;
  }
  *out = r;
  return 0;
}

std::int32_t InstrumentSettings::GetBatInfo(BatInfo* out) {
  if (!out) return -1;
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    if (m_bBat1Valid) {
      *out = m_Bat1;
      return 0;
    }
  }
  BatInfo r;
  const bool ok = ReadBattery(r, false);
  std::lock_guard<std::mutex> g(m_cacheLock);
  if (ok) {
    m_Bat1 = r;
    m_bBat1Valid = true;
  }
  *out = r;
  return 0;
}

// Reads both batteries on every call and does not look at the cache. When both reads succeed, the
// first record is stored for later calls of GetBatInfo.
std::int32_t InstrumentSettings::GetBatInfoEx(BatInfoEx* out) {
  if (!out) return -1;
  BatInfoEx r;
  std::int32_t status = 0;
  if (!ReadBattery(r.First, false)) status = -1;
  if (!ReadBattery(r.Second, true) && status == 0) status = -1;
  {
    std::lock_guard<std::mutex> g(m_cacheLock);
    if (status == 0) {
      m_Bat1 = r.First;
      m_bBat1Valid = true;
    }
  }
  *out = r;
  return status;
}

// ------------------------------------------------------ asynchronous settings

std::int32_t InstrumentSettings::SetEngineInfo(const EngineInfo* info) {
  if (!info) return -1;
  MetaVals* list = MetaValsAllocator::Instance().Alloc(-1);
  if (!list) return -1;
  list->SetInt(MKEY_HW_INSTR_TYPE, info->InstrumentType);
  list->SetInt(MKEY_HW_MODULATOR_TYPE, info->ModulatorType);
  // Packed the way ReadEngineInfo unpacks it, detector in byte 0 and option in byte 1: detector 5
  // with option 2 gives 0x0205.
  list->SetInt(MKEY_HW_ENGINE_INFO0, ((info->DetectorOption & 0xFF) << 8) | (info->Detector & 0xFF));
  list->SetInt(MKEY_HW_ENGINE_INFO1, info->Source & 0xFF);
  list->SetInt(MKEY_HW_ENGINE_INFO2, info->Electronics & 0xFF);
  list->SetInt(MKEY_HW_ENGINE_INFO3, info->Enclosure & 0xFF);
  const std::int32_t r = SendSettings(list, 3, "Async SetEngineInfo() finished with status = %d\n");
  // Reads the record back whether or not the request succeeded, so the cache holds what the
  // instrument reports and not what was asked for.
  GetEngineInfo(nullptr, true);
  return r;
}

namespace {
// Shared by the two setters that send accessory data, so both pack it alike. extra has to point to
// three floats. Path lengths are not among these keys; SetPathLen writes them.
void AddSplTechKeys(MetaVals* list, std::int32_t type, std::int32_t option, std::int32_t serial,
                    std::int32_t s1, std::int32_t s2, std::int32_t s3, const float extra[3]) {
  list->SetInt(MKEY_HW_SPLTECH_TYPE, type & 0xFF);
  list->SetInt(MKEY_HW_SPLTECH_INFO5, option & 0xFF);
  list->SetInt(MKEY_HW_SPLTECH_SERNUM, serial);
  list->SetInt(MKEY_HW_SPLTECH_SUBFIELDS, static_cast<std::int32_t>(PackSubFields(type, s1, s2, s3)));
  list->SetFloat(MKEY_HW_SPLTECH_FLOAT0, extra[0]);
  list->SetFloat(MKEY_HW_SPLTECH_FLOAT1, extra[1]);
  list->SetFloat(MKEY_HW_SPLTECH_FLOAT2, extra[2]);
}
}  // namespace

std::int32_t InstrumentSettings::SetSplTechInfo(const SplTechInfo* info) {
  if (!info) return -1;
  MetaVals* list = MetaValsAllocator::Instance().Alloc(-1);
  if (!list) return -1;
  AddSplTechKeys(list, info->Type, info->Option, info->SerialNumber, info->SubField1, info->SubField2,
                 info->SubField3, info->Extra);
  const std::int32_t r = SendSettings(list, 5, "Async SetSplTechInfo() finished with status = %d\n");
  GetSplTechInfo(nullptr, true);
  return r;
}

// engine and splTech choose which part of info is sent, and the fields of the other part are
// ignored. The record is read back in either case.
std::int32_t InstrumentSettings::SetInstrumentInfoEx(const InstrumentInfoEx* info, bool engine,
                                                     bool splTech) {
  if (!info) return -1;
  MetaVals* list = MetaValsAllocator::Instance().Alloc(-1);
  if (!list) return -1;
  if (engine) {
    list->SetInt(MKEY_HW_INSTR_TYPE, info->InstrumentType);
    list->SetInt(MKEY_HW_MODULATOR_TYPE, info->ModulatorType);
    list->SetInt(MKEY_HW_ENGINE_INFO0, ((info->DetectorOption & 0xFF) << 8) | (info->Detector & 0xFF));
    list->SetInt(MKEY_HW_ENGINE_INFO1, info->Source & 0xFF);
    list->SetInt(MKEY_HW_ENGINE_INFO2, info->Electronics & 0xFF);
    list->SetInt(MKEY_HW_ENGINE_INFO3, info->Enclosure & 0xFF);
  }
  if (splTech)
    AddSplTechKeys(list, info->SplTechType, info->SplTechOption, info->SplTechSerialNumber,
                   info->SplTechSubField1, info->SplTechSubField2, info->SplTechSubField3,
                   info->SplTechExtra);
  const std::int32_t r = SendSettings(list, 1, "Async SetInstrumentInfoEx() finished with status = %d\n");
  bool fresh = false;
  GetInstrumentInfoEx(nullptr, true, fresh);
  return r;
}

// index picks one of the three path lengths; outside 0 to 2 nothing is sent. The refresh
// afterwards is needed because the accessory and extended records have the lengths cached.
std::int32_t InstrumentSettings::SetPathLen(std::int32_t index, float length) {
  if (index < 0 || index > 2) return -1;
  const std::uint32_t keys[3] = {MKEY_HW_SPLTECH_PATH_LEN0, MKEY_HW_SPLTECH_PATH_LEN1,
                                 MKEY_HW_SPLTECH_PATH_LEN2};
  const std::int32_t r =
      WriteAsync(keys[index], &length, 4, kCommitKeep, "Async SetPathlen() finished with status = %d\n");
  bool fresh = false;
  GetInstrumentInfoEx(nullptr, true, fresh);
  return r;
}

std::int32_t InstrumentSettings::SetIrGainVal(std::int32_t gain) {
  return WriteAsync(MKEY_HW_IRGAIN, &gain, 4, kCommitKeep,
                    "Async SetIrGainVal() finished with status = %d\n");
}

std::int32_t InstrumentSettings::SetIrGainVal(std::int32_t gain, bool persist) {
  // As in SetLasGainVal, -1 is replaced by the gain stored in non-volatile memory, and a failed
  // lookup ends the call before anything is sent.
  if (gain == -1 && NvMemDefault(MKEY_HW_IRGAIN,
                                 "Error: SetIrGainVal() got unexpected number of NVMEM bytes\n", &gain) != 0)
    return -1;
  return WriteAsync(MKEY_HW_IRGAIN, &gain, 4, persist ? kCommitKeep : kCommit,
                    "Async SetIrGainVal(2 args) finished with status = %d\n");
}

// ----------------------------------------------- NVMEM and generic messages

std::int32_t InstrumentSettings::GetNvMemVal(std::uint32_t key, unsigned char* buffer, std::int32_t* length) {
  if (!buffer || !length) return -1;
  DataCollector* c = Collector();
  return c ? c->GetNvMemVal(key, buffer, length) : -1;
}

std::int32_t InstrumentSettings::SetNvMemVal(std::uint32_t key, const unsigned char* buffer,
                                             std::int32_t length) {
  if (!buffer || length < 0) return -1;
  DataCollector* c = Collector();
  const std::int32_t r = c ? c->SetNvMemVal(key, buffer, length) : -1;
  // Done whatever the result of the write. This costs at most another read, and no record is
  // served that the write may have changed.
  InvalidateForNvMem();
  return r;
}

// Tells wrong arguments apart: -1 for no buffer, -2 for a buffer below 128 bytes, -3 for an
// unknown bank. A missing collector or an unsuitable reply also gives -1. Success returns the byte
// count, 128, and not 0.
std::int32_t InstrumentSettings::GetOemNvmem(std::int32_t bank, unsigned char* buffer, std::int32_t length) {
  if (!buffer) return -1;
  if (length < kOemSize) return -2;
  if (bank != 0 && bank != 1) return -3;
  DataCollector* c = Collector();
  if (!c) return -1;
  unsigned char reply[kReplyCapacity];
  std::int32_t replyLength = sizeof reply;
  // Gives SendMsg a valid address for a message that has no content.
  const unsigned char none = 0;
  if (c->SendMsg(kMsgGetOemNvmem[bank], &none, 0, reply, &replyLength) != 0 || replyLength != kOemSize) {
    TraceOut("Error: GetOemNvmem(): reply of %d bytes\n", replyLength);
    return -1;
  }
  std::memcpy(buffer, reply, kOemSize);
  TraceOut("*** GetOemNvmem(): Success (%d B)\n", replyLength);
  return kOemSize;
}

// Makes the same checks in the same order as GetOemNvmem. From a longer buffer just the first 128
// bytes are sent.
std::int32_t InstrumentSettings::SetOemNvmem(std::int32_t bank, const unsigned char* buffer,
                                             std::int32_t length) {
  if (!buffer) return -1;
  if (length < kOemSize) return -2;
  if (bank != 0 && bank != 1) return -3;
  DataCollector* c = Collector();
  if (!c) return -1;
  unsigned char reply[kReplyCapacity];
  std::int32_t replyLength = sizeof reply;
  if (c->SendMsg(kMsgSetOemNvmem[bank], buffer, kOemSize, reply, &replyLength) != 0) return -1;
  TraceOut("*** SetOemNvmem(): Success\n");
  return kOemSize;
}

// Puts function and argument as big-endian words into bytes 0 to 7 of a 16-byte header whose rest
// is zero. A null reply means the answer is not wanted: scratch space takes it and replyLength is
// not used. With a reply buffer, *replyLength has to hold its capacity on entry.
std::int32_t InstrumentSettings::SendBt(std::uint32_t function, std::uint32_t argument, unsigned char* reply,
                                        std::int32_t* replyLength) {
  DataCollector* c = Collector();
  if (!c) return -1;
  unsigned char header[16] = {};
  PutBe32(header, function);
  PutBe32(header + 4, argument);
  unsigned char scratch[kReplyCapacity];
  std::int32_t scratchLength = sizeof scratch;
  if (!reply) {
    reply = scratch;
    replyLength = &scratchLength;
  }
  return c->SendMsg(kMsgBtSettings, header, sizeof header, reply, replyLength) == 0 ? 0 : -1;
}

std::int32_t InstrumentSettings::GetBtMode(std::uint32_t* mode) {
  if (!mode) return -1;
  unsigned char reply[kReplyCapacity];
  std::int32_t n = sizeof reply;
  // The mode is a 4-byte word, so a shorter reply cannot hold it.
  if (SendBt(0x00000001, 0, reply, &n) != 0 || n < 4) return -1;
  *mode = GetBe32(reply);
  return 0;
}

std::int32_t InstrumentSettings::SetBtMode(std::uint32_t mode) {
  return SendBt(0x00000002, mode, nullptr, nullptr);
}

std::int32_t InstrumentSettings::BtFactoryInit() { return SendBt(0x00000100, 0, nullptr, nullptr); }

std::int32_t InstrumentSettings::GetBtDevInfo(BtDevInfo* info) {
  if (!info) return -1;
  if (!Collector()) return -1;
  // items and slots run in parallel: item 5 fills Name, 0 Address, 3 Firmware and 4 Hardware.
  const std::uint32_t items[4] = {5, 0, 3, 4};
  char* slots[4] = {info->Name, info->Address, info->Firmware, info->Hardware};
  std::int32_t status = 0;
  for (int i = 0; i < 4; ++i) {
    std::memset(slots[i], 0, 32);
    unsigned char reply[kReplyCapacity];
    std::int32_t n = sizeof reply;
    if (SendBt(0x00000200, items[i], reply, &n) != 0 || n < 0 ||
        n > static_cast<std::int32_t>(sizeof reply)) {
      // The slot stays empty and the loop goes on, so the other texts are still filled; the result
      // of -1 says that at least one item failed.
      status = -1;
      continue;
    }
    // The reply need not end with a zero, so the search also stops at n.
    std::size_t len = 0;
    while (len < static_cast<std::size_t>(n) && reply[len] != 0) ++len;
    // A slot holds 32 bytes with the terminating zero: 31 characters fit, and 32 give BufErr in
    // place of a cut text.
    if (len >= 32)
      std::strcpy(slots[i], "BufErr");
    else
      std::memcpy(slots[i], reply, len);
  }
  return status;
}

std::int32_t InstrumentSettings::GetNetConfig(NetConfig::NetSettings* net, NetConfig::NetAddrSettings* addr0,
                                              NetConfig::NetAddrSettings* addr1,
                                              NetConfig::WiFiSecurity* wifi,
                                              NetConfig::WiFiEnterpriseSecurity* enterprise) {
  DataCollector* c = Collector();
  if (!c) return -1;
  unsigned char reply[kReplyCapacity];
  std::int32_t n = kNetConfigSize;
  const unsigned char none = 0;
  // n goes in as the size of a full configuration body, and a reply that reports more than that is
  // refused before it is parsed.
  if (c->SendMsg(kMsgGetNetConfig, &none, 0, reply, &n) != 0 || n < 0 || n > kNetConfigSize) return -1;
  if (NetConfigBody::Parse(reply, static_cast<std::size_t>(n), {{net, addr0, addr1, wifi, enterprise}}) !=
      0) {
    TraceOut("Error: GetNetConfig(): sections do not fit the reply of %d bytes\n", n);
    return -1;
  }
  return 0;
}

std::int32_t InstrumentSettings::SetNetConfig(const NetConfig::NetSettings* net,
                                              const NetConfig::NetAddrSettings* addr0,
                                              const NetConfig::NetAddrSettings* addr1,
                                              const NetConfig::WiFiSecurity* wifi,
                                              const NetConfig::WiFiEnterpriseSecurity* enterprise) {
  DataCollector* c = Collector();
  if (!c) return -1;
  std::uint8_t body[NetConfigBody::kSize];
  // Sections are told apart by their position, so the order has to be the same as in GetNetConfig.
  NetConfigBody::Build({{net, addr0, addr1, wifi, enterprise}}, body);
  unsigned char reply[kReplyCapacity];
  std::int32_t n = sizeof reply;
  return c->SendMsg(kMsgSetNetConfig, body, sizeof body, reply, &n) == 0 ? 0 : -1;
}

// Starts a named request and polls until it is done, with the timing rules of WaitAsync.
// *replyLength is the capacity of reply on entry and the number of bytes received on success; on
// failure it keeps its value.
std::int32_t InstrumentSettings::PathRequest(const char* name, const unsigned char* data, std::int32_t length,
                                             unsigned char* reply, std::int32_t* replyLength) {
  DataCollector* c = Collector();
  std::uint32_t id = 0;
  if (!c || c->SendAsyncRequest(name, data, length, &id) != 0) {
    TraceOut("SendAsyncRequest() Failed\n");
    return -1;
  }
  TraceOut("SendAsyncRequest() succeeded; returned nAsyncId = 0x%08X\n", id);
  const AsyncWaitTimings t = GetAsyncTimings();
  const auto poll = std::max<std::int64_t>(1, t.poll.count());
  const std::int64_t polls = std::max<std::int64_t>(1, t.limit.count() / poll);
  const std::int32_t capacity = *replyLength;
  for (std::int64_t i = 0; i <= polls; ++i) {
    std::uint32_t state = 0;
    std::int32_t result = 0;
    // Set anew for each poll, because the call gets the address of n and may change it.
    std::int32_t n = capacity;
    const std::int32_t r = c->GetAsyncResponse(id, &state, &result, reply, &n);
    if (r != 0) {
      TraceOut("GetAsyncResponse(0x%08X) failed with a return of %d\n", id, r);
      return -1;
    }
    TraceOut("GetAsyncResponse(0x%08X) returned asyncState = 0x%08X\n", id, state);
    // A reported length outside the buffer's capacity is passed on as 0, so the caller sees an
    // empty reply.
    if (state == kRequestDone) {
      *replyLength = n >= 0 && n <= capacity ? n : 0;
      return 0;
    }
    if (state != kRequestPending) return -1;
    if (i < polls) SleepMs(static_cast<std::uint32_t>(poll));
  }
  TraceOut("Warning: request 0x%08X did not finish within %d ms\n", id, static_cast<int>(t.limit.count()));
  return -1;
}

std::int32_t InstrumentSettings::GetFpgaRegs(const std::uint32_t* addresses, std::int32_t count,
                                             std::uint32_t* values, std::int32_t& received) {
  // Set before the checks, so it is 0 after a failure. More than 16 registers give -2, even when a
  // pointer is null as well.
  received = 0;
  if (count > kMaxFpgaRegs) return -2;
  if (!addresses || !values || count <= 0) return -1;
  unsigned char request[4 * kMaxFpgaRegs];
  // Addresses go out as big-endian words without gaps, so two registers make a request of 8 bytes.
  for (std::int32_t i = 0; i < count; ++i) PutBe32(request + 4 * i, addresses[i]);
  unsigned char reply[4 * kMaxFpgaRegs];
  std::int32_t n = sizeof reply;
  if (PathRequest("/fpga/regs/getb", request, 4 * count, reply, &n) != 0) return -1;
  // Tested before unpacking, so values is left alone unless the whole set has arrived. Bytes
  // beyond the set are ignored.
  if (n < 4 * count) {
    TraceOut("Error: GetFpgaRegs(): reply of %d bytes for %d registers\n", n, count);
    return -1;
  }
  for (std::int32_t i = 0; i < count; ++i) values[i] = GetBe32(reply + 4 * i);
  received = count;
  return 0;
}

std::int32_t InstrumentSettings::SetFpgaRegs(const std::uint32_t* addresses, std::int32_t count,
                                             const std::uint32_t* values) {
  if (count > kMaxFpgaRegs) return -2;
  if (!addresses || !values || count <= 0) return -1;
  unsigned char request[8 * kMaxFpgaRegs];
  // Address and value alternate, 8 bytes for a register. For two registers the addresses start at
  // bytes 0 and 8 and the values at bytes 4 and 12.
  for (std::int32_t i = 0; i < count; ++i) {
    PutBe32(request + 8 * i, addresses[i]);
    PutBe32(request + 8 * i + 4, values[i]);
  }
  unsigned char reply[64];
  std::int32_t n = sizeof reply;
  if (PathRequest("/fpga/regs/setb", request, 8 * count, reply, &n) != 0) return -1;
  // A reply of exactly 4 bytes counts as success.
  return n == 4 ? 0 : -1;
}

// ------------------------------------------------------------------ versions

std::int32_t InstrumentSettings::CheckVersions(unsigned char* major, unsigned char* minor) {
  std::int32_t fw = 0, minHost = 0;
  const bool haveFw = ReadInt(SYSKEY_FW_VER, &fw) == 0;
  const bool haveMin = ReadInt(SYSKEY_FW_MINPCVER, &minHost) == 0;
  const HwVersion f = DecodeVersion(static_cast<std::uint32_t>(fw));
  const HwVersion m = DecodeVersion(static_cast<std::uint32_t>(minHost));
  TraceOut("CheckVersions(): nFwVer = %0d.%02d, nMinHostVer = %0d.%02d\n", f.Major, f.Minor, m.Major,
           m.Minor);
  // A version of 0 is treated like a failed read. So is a word with bit 31 set, which is negative
  // as a signed number.
  if (!haveFw || !haveMin || fw <= 0 || minHost <= 0) {
    TraceOut("Error: Could not retrieve version info from firmware\n");
    return -3;
  }
  // Puts major on top, so that a plain comparison of words orders versions. The raw words would
  // not do: 0x155 and 0x01550000 both mean 1.85 and have to compare equal.
  auto tuple = [](const HwVersion& v) {
    return (std::uint32_t{v.Major} << 24) | (std::uint32_t{v.Minor} << 16) | (std::uint32_t{v.Build} << 8) |
           v.Revision;
  };
  const std::uint32_t fwT = tuple(f), minT = tuple(m);
  const std::uint32_t requiredT = tuple(DecodeVersion(kMinFwVersion));
  const std::uint32_t hostT = tuple(DecodeVersion(kHostVersion));
  // The firmware is checked first: if both sides are too old, the result is -1 with the firmware
  // version needed.
  if (fwT < requiredT) {
    TraceOut("Error: FW version 0x%04X is less than required version of 0x%04X\n",
             static_cast<std::uint32_t>(fw), kMinFwVersion);
    if (major) *major = 1;
    if (minor) *minor = 85;
    return -1;
  }
  // If the firmware asks for 0x401, minT is 0x04010000 and hostT for 0x400 is 0x04000000, so the
  // caller gets -2 with major 4 and minor 1.
  if (hostT < minT) {
    TraceOut("Error: Host version 0x%04X is less than required version of 0x%04X\n", kHostVersion,
             static_cast<std::uint32_t>(minHost));
    if (major) *major = m.Major;
    if (minor) *minor = m.Minor;
    return -2;
  }
  TraceOut("Okay: Host version 0x%04X works with FW version 0x%04X\n", kHostVersion,
           static_cast<std::uint32_t>(fw));
  return 0;
}

// A fixed answer that needs no connection, the same version as kMinFwVersion. Either pointer may
// be null.
std::int32_t InstrumentSettings::GetLatestKnownFwVersion(unsigned char* major, unsigned char* minor) {
  if (major) *major = 1;
  if (minor) *minor = 85;
  return 0;
}

}  // namespace nalto
