/*
 * Keeps what belongs to one scan: its source and reject objects, a reference to a list of metadata
 * values, and a slot in a flow gate. Getters reach the metadata through `WithMeta`, which takes
 * this object's lock and then the list's, and they fall back to a fixed value when an entry is
 * absent. `SetMetaVals` takes over the list and fills in missing defaults. `Reset` and the
 * destructor give the flow slot back.
 */
#include <nalto/ScanInfo.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "ScanFlowGate.h"
#include "TraceOut.h"

using namespace nalto;

namespace {

// The magnitude reported as 100 percent by both percent getters; it equals 2^23 - 1.
constexpr double kFullScale = 8388607.0;

// For trace output only: on a 64-bit build two different pointers can print the same value.
unsigned LowBits(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu);
}

// Converting before taking the absolute value keeps the lowest 32-bit integer in range, since its
// magnitude does not fit an int32.
double Magnitude(std::int32_t v) { return std::fabs(static_cast<double>(v)); }

}  // namespace

ScanInfo::ScanInfo(std::int32_t capacity) : BufferData(DATATYPE_SCANINFO, capacity) {}

ScanInfo::~ScanInfo() {
  // The exchange leaves null behind, so a slot already returned by `Reset` is not returned a
  // second time.
  if (nalto::ScanFlowGate* gate = m_pFlowSlot.exchange(nullptr)) gate->Leave();
}

void ScanInfo::HoldFlowSlot(nalto::ScanFlowGate* gate) {
  // Records a slot but does not enter the gate. A slot held before is given up, even one of the
  // same gate, so the object answers for one slot at a time; null just gives up the current one.
  if (nalto::ScanFlowGate* previous = m_pFlowSlot.exchange(gate)) previous->Leave();
}

void ScanInfo::Reset() {
  GenericData::Reset();
  MetaVals* old = nullptr;
  // The list is detached under the lock and released after it, so that other threads find either
  // the old list or none, and the release does not run with the lock held.
  if (LockData() == 0) {
    old = m_pMetaVals;
    m_pMetaVals = nullptr;
    UnlockData();
  }
  if (old != nullptr) old->Release();
  // The slot goes back once what the scan held is back in its pools.
  if (nalto::ScanFlowGate* gate = m_pFlowSlot.exchange(nullptr)) gate->Leave();
}

std::int32_t ScanInfo::GetSourceCount() { return GetKeptSourceCount(); }
std::int32_t ScanInfo::GetRejectCount() { return GetKeptRejectCount(); }
std::int32_t ScanInfo::AddSource(GenericData* object) { return KeepSource(object); }
std::int32_t ScanInfo::AddReject(GenericData* object) { return KeepReject(object); }

// ---- MetaVals access --------------------------------------------------------

template <class Fn>
std::int32_t ScanInfo::WithMeta(std::int32_t absent, Fn fn) {
  // Lock order is this object first, then its list. This object's lock stays held while `fn` runs,
  // which keeps `SetMetaVals` and `Reset` from detaching and releasing the list meanwhile.
  // `absent` comes back when either lock is refused or no list is set; otherwise the result is
  // that of `fn`.
  if (LockData() != 0) return absent;
  std::int32_t result = absent;
  MetaVals* meta = m_pMetaVals;
  if (meta != nullptr && meta->LockData() == 0) {
    result = fn(*meta);
    meta->UnlockData();
  }
  UnlockData();
  return result;
}

std::int32_t ScanInfo::ReadSettingInt(std::uint32_t key, std::int32_t* out) {
  // -2 means there was no list to ask. The getters below only compare with 0, so a missing list
  // and a missing key lead to the same fallback.
  return WithMeta(-2, [&](MetaVals& m) { return m.GetSettingInt(key, out); });
}

std::int32_t ScanInfo::ReadStatusInt(std::uint32_t key, std::int32_t* out) {
  return WithMeta(-2, [&](MetaVals& m) { return m.GetStatusInt(key, out); });
}

std::int32_t ScanInfo::ReadSettingFloat(std::uint32_t key, float* out) {
  return WithMeta(-2, [&](MetaVals& m) { return m.GetSettingFloat(key, out); });
}

std::int32_t ScanInfo::ReadStatusFloat(std::uint32_t key, float* out) {
  return WithMeta(-2, [&](MetaVals& m) { return m.GetStatusFloat(key, out); });
}

std::int32_t ScanInfo::ReadStatusDouble(std::uint32_t key, double* out) {
  return WithMeta(-2, [&](MetaVals& m) { return m.GetStatusDouble(key, out); });
}

std::int32_t ScanInfo::StoreStatusInt(std::uint32_t key, std::int32_t value) {
  return WithMeta(-1, [&](MetaVals& m) { return m.SetStatusInt(key, value); });
}

MetaVals* ScanInfo::GetMetaVals() {
  // No reference is added: the pointer is borrowed and is only good while this object keeps the
  // list, that is until `SetMetaVals` or `Reset` lets go of it.
  if (LockData() != 0) return nullptr;
  MetaVals* meta = m_pMetaVals;
  UnlockData();
  return meta;
}

// Takes over the caller's reference on each path: the list is either kept or, when the lock is
// refused, released at once. Null drops the present list and leaves the scan without one.
void ScanInfo::SetMetaVals(MetaVals* metaVals) {
  MetaVals* old = nullptr;
  if (LockData() != 0) {
    // Cannot take the reference over: give it back.
    if (metaVals != nullptr) metaVals->Release();
    return;
  }
  old = m_pMetaVals;
  m_pMetaVals = nullptr;
  if (old != nullptr) {
    TraceOut("Warning: ScanInfo::SetMetaVals(): Already has MetaVals [Old=0x%08X, New=0x%08X]\n",
             LowBits(old), LowBits(metaVals));
    PrintOut("Warning: ScanInfo::SetMetaVals(): Already has MetaVals\n");
  }
  if (metaVals == nullptr) {
    PrintOut("Error: ScanInfo::SetMetaVals() receiving a NULL pMetaVals\n");
  } else {
    static constexpr struct {
      std::uint32_t key;
      std::int32_t value;
    } kDefaults[] = {
        {MKEY_GEN_SCANS_IN_COADD, 0},          {MKEY_GEN_REJECTS_IN_COADD, 0},
        {MKEY_GEN_DATASTATE, DATASTATE_VALID}, {MKEY_GEN_DATASTATE_DETAILS, 0},
        {MKEY_GEN_SCAN_END_TYPE, 1},
    };
    if (metaVals->LockData() == 0) {
      for (const auto& d : kDefaults) {
        // Only keys the list does not have yet are filled in, so a count or state set before the
        // list was handed over survives.
        if (metaVals->GetValType(d.key) == -2) metaVals->SetStatusInt(d.key, d.value);
      }
      metaVals->UnlockData();
    }
    // The list is kept even when its own lock was refused; it then lacks the defaults and the
    // getters use their fallbacks.
    m_pMetaVals = metaVals;
  }
  UnlockData();
  // Released outside the lock: the old list may go back to its pool.
  if (old != nullptr) old->Release();
}

// ---- state ------------------------------------------------------------------

std::int32_t ScanInfo::GetDataState() {
  std::int32_t state = 0;
  if (ReadStatusInt(MKEY_GEN_DATASTATE, &state) != 0) {
    PrintOut("Warning: ScanInfo did not have a valid DataState\n");
    return DATASTATE_INVALID;
  }
  return state;
}

std::int32_t ScanInfo::SetDataState(std::int32_t state) {
  std::int32_t result = StoreStatusInt(MKEY_GEN_DATASTATE, state);
  // The state lives in two places, the list and the base object. The base copy is set even without
  // a list; the result speaks only for the list.
  SetDataStateValue(state);
  return result;
}

std::int32_t ScanInfo::GetDataStateDetails() {
  std::int32_t details = 0;
  if (ReadStatusInt(MKEY_GEN_DATASTATE_DETAILS, &details) != 0) {
    PrintOut("Warning: ScanInfo did not have a valid DataStateDetails\n");
    return 0;
  }
  return details;
}

std::int32_t ScanInfo::SetDataStateDetails(std::int32_t details) {
  std::int32_t result = StoreStatusInt(MKEY_GEN_DATASTATE_DETAILS, details);
  // Kept twice in the same way as the state, with the result again taken from the list.
  SetDataStateDetailsValue(details);
  return result;
}

std::int32_t ScanInfo::GetEndType() {
  std::int32_t endType = 0;
  if (ReadStatusInt(MKEY_GEN_SCAN_END_TYPE, &endType) != 0) {
    TraceOut("Warning: ScanInfo had no EndType defined\n");
    // The same value `SetMetaVals` puts in as default, so a missing entry and an untouched one
    // look alike.
    return 1;
  }
  return endType;
}

// ---- collect and coadd values -------------------------------------------------

std::int32_t ScanInfo::GetCollectId() {
  std::int32_t v = 0;
  // A stored 0 and a missing id cannot be told apart here; the mode and state getters below use
  // negative fallbacks instead.
  return ReadSettingInt(MKEY_GEN_COLLECT_ID, &v) == 0 ? v : 0;
}

std::int32_t ScanInfo::GetCollectMode() {
  std::int32_t v = 0;
  return ReadSettingInt(MKEY_GEN_COLLECT_MODE, &v) == 0 ? v : -1;
}

std::int32_t ScanInfo::GetCollectState() {
  std::int32_t v = 0;
  return ReadSettingInt(MKEY_GEN_COLLECT_STATE, &v) == 0 ? v : -2;
}

std::int32_t ScanInfo::GetCoaddInfo(std::int32_t* scansInCoadd, std::int32_t* rejectsInCoadd,
                                    std::int32_t* coaddCount) {
  std::int32_t scans = 0;
  std::int32_t rejects = 0;
  std::int32_t count = 0;
  // All three values are read in one `WithMeta` call, so they come from the same list under one
  // hold of its lock. A missing value counts as 0 and is no failure; -1 means the list could not
  // be reached, and the outputs are then 0.
  std::int32_t result = WithMeta(-1, [&](MetaVals& m) {
    if (m.GetStatusInt(MKEY_GEN_SCANS_IN_COADD, &scans) != 0) scans = 0;
    if (m.GetStatusInt(MKEY_GEN_REJECTS_IN_COADD, &rejects) != 0) rejects = 0;
    if (m.GetSettingInt(MKEY_GEN_COADD_COUNT, &count) != 0) count = 0;
    return 0;
  });
  if (scansInCoadd != nullptr) *scansInCoadd = scans;
  if (rejectsInCoadd != nullptr) *rejectsInCoadd = rejects;
  if (coaddCount != nullptr) *coaddCount = count;
  return result;
}

std::int32_t ScanInfo::GetScansInCoadd() {
  std::int32_t v = 0;
  return ReadStatusInt(MKEY_GEN_SCANS_IN_COADD, &v) == 0 ? v : 0;
}

std::int32_t ScanInfo::GetCoaddNum() {
  std::int32_t v = 0;
  return ReadStatusInt(MKEY_GEN_COADD_NUM, &v) == 0 ? v : 0;
}

// ---- measured values ----------------------------------------------------------

std::int32_t ScanInfo::GetIgramPeak(double* peak, std::int32_t* index) {
  double value = 0.0;
  std::int32_t at = 0;
  bool haveValue = ReadStatusDouble(MKEY_IGRAM_PEAK_VAL, &value) == 0;
  bool haveIndex = ReadStatusInt(MKEY_IGRAM_PEAK_INDEX, &at) == 0;
  if (!haveValue) value = 0.0;
  if (!haveIndex) at = 0;
  // Success needs both entries. A stored -2.5 at index 1024 gives 2.5, 1024 and 0. With just one
  // of them the result is -1, yet the one found is still handed out, the value with its sign.
  const bool both = haveValue && haveIndex;
  if (peak != nullptr) *peak = both ? std::fabs(value) : value;
  if (index != nullptr) *index = at;
  return both ? 0 : -1;
}

bool ScanInfo::HasIrPeak() {
  // Asks for the entry's type instead of its value, so a peak of 0 still counts as present.
  return WithMeta(0, [](MetaVals& m) { return m.GetValType(MKEY_IR_PEAK_VAL) != -2 ? 1 : 0; }) != 0;
}

std::int32_t ScanInfo::GetExtTemp(float* temperature) {
  float t = 0.0f;
  std::int32_t result = ReadStatusFloat(MKEY_HW_TEMP_EXT0, &t) == 0 ? 0 : -1;
  if (temperature != nullptr) *temperature = result == 0 ? t : 0.0f;
  return result;
}

std::int32_t ScanInfo::GetLaserWavenumber(float* wavenumber, bool* tempCorrection) {
  float wn = 0.0f;
  std::int32_t result = 0;
  // The wavenumber actually used wins; the configured one is read only when that is missing. The
  // result depends on these two reads alone.
  if (ReadStatusFloat(MKEY_SBEAM_LASWAVENUM_USED, &wn) != 0 &&
      ReadSettingFloat(MKEY_SBEAM_LASWAVENUM, &wn) != 0) {
    wn = 0.0f;
    result = -1;
  }
  std::int32_t off = 0;
  if (ReadSettingInt(MKEY_SBEAM_LASTEMP_CORR_OFF, &off) != 0) off = 0;
  if (wavenumber != nullptr) *wavenumber = wn;
  // The setting is an off switch, so it is inverted: a missing entry counts as 0 and reports the
  // correction as on.
  if (tempCorrection != nullptr) *tempCorrection = off == 0;
  return result;
}

std::int32_t ScanInfo::GetLaserStdType(std::int32_t* type) {
  std::int32_t v = 0;
  std::int32_t result = 0;
  if (ReadSettingInt(MKEY_SBEAM_LASSTD_TYPE, &v) != 0) {
    // Type 2 is handed out as fallback, with -1 to mark that it was not read.
    v = 2;
    result = -1;
  }
  if (type != nullptr) *type = v;
  return result;
}

double ScanInfo::GetMaxLaserPercent() {
  double percent = 0.0;
  WithMeta(0, [&](MetaVals& m) {
    std::int32_t maxVal = 0;
    std::int32_t minVal = 0;
    if (m.GetStatusInt(MKEY_LAS_MAX_VAL, &maxVal) != 0) maxVal = 0;
    if (m.GetStatusInt(MKEY_LAS_MIN_VAL, &minVal) != 0) minVal = 0;
    // The larger swing counts, whichever its sign: a maximum of 1000000 with a minimum of -4194304
    // gives about 50 percent. A missing extreme counts as 0.
    percent = std::max(Magnitude(maxVal), Magnitude(minVal)) / kFullScale * 100.0;
    return 0;
  });
  return percent;
}

double ScanInfo::GetMaxIrPercent() {
  double percent = 0.0;
  WithMeta(0, [&](MetaVals& m) {
    std::int32_t peak = 0;
    if (m.GetStatusInt(MKEY_IR_PEAK_VAL, &peak) != 0) peak = 0;
    // The sign is dropped here too: -838861 gives about 10 percent.
    percent = Magnitude(peak) / kFullScale * 100.0;
    return 0;
  });
  return percent;
}

// ---- contained objects ------------------------------------------------------

GenericData* ScanInfo::FindObject(std::uint32_t singleTypes, std::uint32_t coaddTypes) {
  // Looks through sources, then rejects, each in index order, and stops at the first match. The
  // caller owns a reference on the result and must release it; null means no match or a refused
  // lock.
  if (LockData() != 0) return nullptr;
  GenericData* found = nullptr;
  auto matches = [&](GenericData* object) {
    // The subtype picks the mask: singlets are tested against the first, everything else, partial
    // coadds included, against the second. A mask of 0 shuts its group out.
    const std::uint32_t wanted = (object->GetSubType() & SUBTYPE_SINGLET) != 0 ? singleTypes : coaddTypes;
    return (object->GetType() & wanted) != 0;
  };
  const std::int32_t sources = GetKeptSourceCount();
  for (std::int32_t i = 0; found == nullptr && i < sources; ++i) {
    GenericData* object = GetSource(i);
    if (object != nullptr && matches(object)) found = object;
  }
  const std::int32_t rejects = GetKeptRejectCount();
  for (std::int32_t i = 0; found == nullptr && i < rejects; ++i) {
    GenericData* object = GetReject(i);
    if (object != nullptr && matches(object)) found = object;
  }
  // The reference is added before unlocking; otherwise a reset on another thread could release the
  // object before the caller has it.
  if (found != nullptr) found->AddRef();
  UnlockData();
  return found;
}

void ScanInfo::GetTypeMasks(std::uint32_t* singles, std::uint32_t* completeCoadds,
                            std::uint32_t* partialCoadds) {
  std::uint32_t s = 0;
  std::uint32_t c = 0;
  std::uint32_t p = 0;
  // Looks at sources only, not rejects. When the lock is refused the masks stay 0.
  if (LockData() == 0) {
    const std::int32_t sources = GetKeptSourceCount();
    for (std::int32_t i = 0; i < sources; ++i) {
      GenericData* object = GetSource(i);
      if (object == nullptr) continue;
      const std::uint32_t sub = object->GetSubType();
      const std::uint32_t type = object->GetType();
      // An object counts in one mask at most, with singlet tested first, then complete, then
      // partial. Two complete coadds of types 0x4 and 0x8 give 0xC; a subtype outside these groups
      // adds nothing.
      if ((sub & SUBTYPE_SINGLET) != 0) {
        s |= type;
      } else if ((sub & (SUBTYPE_COMPLETE_COADD | SUBTYPE_COMPLETE_DESC_COADD)) != 0) {
        c |= type;
      } else if ((sub & (SUBTYPE_PARTIAL_COADD | SUBTYPE_PARTIAL_DESC_COADD)) != 0) {
        p |= type;
      }
    }
    UnlockData();
  }
  if (singles != nullptr) *singles = s;
  if (completeCoadds != nullptr) *completeCoadds = c;
  if (partialCoadds != nullptr) *partialCoadds = p;
}
