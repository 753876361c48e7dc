#include "SBeamCreator.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <nalto/DMutex.h>
#include <nalto/DataTypes.h>
#include <nalto/Igram.h>
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataRef.h"
#include "LockValList.h"
#include "ReadAccess.h"
#include "Regrid.h"
#include <nalto/SBeam.h>
#include "DataAllocators.h"
#include "TraceOut.h"
#include "UniformGrid.h"
#include "WriteAccess.h"

namespace nalto {

namespace {

// Sizes of the engine's work buffers: interferograms of up to 16384/2
// points per side, phase interferograms of up to 1024 points per side, two
// extra factors of two of zero fill.
constexpr std::int32_t kEngineA = 2;
constexpr std::int32_t kEngineB = 1024;
constexpr std::int32_t kEngineC = 2;

// What the single-beam filters share: the engine mutex and the number of
// filters alive (the engine's lifetime), under the mutex.
struct EngineShared {
  DMutex mutex;
  std::int32_t filters = 0;
};

// Lives for the whole process and is never destroyed: filters held in the
// chain pool may be torn down while the process exits, after function-local
// statics are gone.
EngineShared& Shared() {
  static EngineShared* shared = new EngineShared;
  return *shared;
}

// The engine mutex for the returned lock's scope; not held (owns_lock()
// false) when it cannot be taken.
std::unique_lock<DMutex> LockEngine() {
  DMutex& mutex = Shared().mutex;
  if (mutex.Lock() != 0) return std::unique_lock<DMutex>(mutex, std::defer_lock);
  return std::unique_lock<DMutex>(mutex, std::adopt_lock);
}

// The same for a filter's engine: none taken (an empty lock) for a filter
// with an engine of its own.
std::unique_lock<DMutex> LockEngineOf(bool shared) {
  return shared ? LockEngine() : std::unique_lock<DMutex>();
}

constexpr float kAbsentFloat = -2.0f;
constexpr std::int32_t kAbsentType = -2;

float ReadFloat(MetaVals* meta, std::uint32_t key) {
  float v = kAbsentFloat;
  if (meta->GetFloat(key, &v) != 0) v = kAbsentFloat;
  return v;
}

// A temperature coefficient that can be used: present, finite, and not one
// of the bit patterns an unprogrammed calibration reads as.
bool UsableCoefficient(float c) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &c, sizeof bits);
  return c != kAbsentFloat && bits != 0xFFFFFFFFu && bits != 0x7FFFFFFFu && std::isfinite(c);
}

}  // namespace

SBeamCreator::SBeamCreator() : Filter("SBeamCreator") {
  EngineAttach();
  StartFilter();
}

SBeamCreator::SBeamCreator(const char* name, bool startTask) : Filter(name) {
  EngineAttach();
  if (startTask) StartFilter();
}

SBeamCreator::~SBeamCreator() {
  StopFilter();
  EngineDetach();
}

void SBeamCreator::EngineAttach() {
  auto lock = LockEngine();
  EngineShared& s = Shared();
  if (s.filters++ == 0 && DLSCompute_Init(kEngineA, kEngineB, kEngineC) != 0) {
    TraceOut("Error: SBeamCreator: single-beam engine could not be set up\n");
  }
}

void SBeamCreator::EngineDetach() {
  auto lock = LockEngine();
  EngineShared& s = Shared();
  if (s.filters > 0 && --s.filters == 0) {
    DLSCompute_End();
  }
}

std::int32_t SBeamCreator::GetFilterCount() {
  auto lock = LockEngine();
  return Shared().filters;
}

std::uint32_t SBeamCreator::GetSplineBuildCount() {
  auto lock = LockEngineOf(!m_pOwnEngine);
  return m_pSplineCalc ? m_pSplineCalc->Builds() : 0;
}

std::int32_t SBeamCreator::UseOwnEngine() {
  if (m_pOwnEngine) return 0;
  auto engine = std::make_unique<SBeamEngine>();
  if (engine->DLSCompute_Init(kEngineA, kEngineB, kEngineC) != 0) {
    TraceOut("Error: SBeamCreator: own single-beam engine could not be set up\n");
    return -1;
  }
  m_pOwnEngine = std::move(engine);
  return 0;
}

std::int32_t SBeamCreator::GetFilterKind() { return FILTER_KIND_CREATOR; }

std::uint32_t SBeamCreator::GetProducedType() { return DATATYPE_SBEAM; }

void SBeamCreator::FillSettings(DLSSettings* settings, MetaVals* meta, std::uint32_t resKey,
                                std::int32_t resDefault, std::uint32_t phaseKey, std::int32_t phaseDefault,
                                bool writeBack) {
  if (!settings) return;
  auto guard = LockValList(meta);
  auto read = [meta](std::uint32_t key, std::int32_t def, bool* usedDefault) {
    std::int32_t v = -1;
    const bool ok = meta && meta->GetInt(key, &v) == 0 && v >= 0;
    if (usedDefault) *usedDefault = !ok;
    return ok ? v : def;
  };
  bool resDefaulted = false;
  bool phaseDefaulted = false;
  DLSSettings s;
  s.Size = static_cast<std::int32_t>(sizeof(DLSSettings));
  s.Resolution = read(resKey, resDefault, &resDefaulted);
  s.PhasePts = read(phaseKey, phaseDefault, &phaseDefaulted);
  s.Apod = read(MKEY_SBEAM_APODIZATION, APOD_TRIANGULAR, nullptr);
  s.ZeroFill = read(MKEY_SBEAM_ZERO_FILL, 0, nullptr);
  s.OffsetCorr = read(MKEY_SBEAM_OFFSET_CORRECTION, 0, nullptr);
  s.PhaseType = read(MKEY_SBEAM_PHASE_TYPE, 1, nullptr);
  s.PhaseApod = read(MKEY_SBEAM_PHASE_APODIZATION, APOD_TRIANGULAR, nullptr);
  s.Reserved = 0;
  s.SingleSided = 1;
  if (meta && writeBack) {
    if (resDefaulted) meta->SetInt(resKey, resDefault);
    if (phaseDefaulted) meta->SetInt(phaseKey, phaseDefault);
  }
  *settings = s;
}

void SBeamCreator::GetSettings(DLSSettings* settings, MetaVals* meta) {
  FillSettings(settings, meta, MKEY_GEN_RES, 4, MKEY_GEN_PHASE_PTS, 512, false);
}

SBeam* SBeamCreator::NewResult(std::int32_t points) { return SBeamAllocator::Instance().Alloc(points); }

std::int32_t SBeamCreator::ComputeLaserWavenumber(MetaVals* meta, double* wavenumber, std::int32_t* type) {
  if (!wavenumber || !type) return -1;
  if (!meta) {
    *wavenumber = SBEAM_DEFAULT_LASER_WAVENUMBER;
    *type = SBEAM_STD_NONE;
    return -1;
  }
  auto guard = LockValList(meta);
  const float laser = ReadFloat(meta, MKEY_SBEAM_LASWAVENUM);
  const float temp = ReadFloat(meta, MKEY_HW_TEMP_EXT0);
  const float offset = ReadFloat(meta, MKEY_SBEAM_LASTEMP_INTERCEPT);
  const float slope = ReadFloat(meta, MKEY_SBEAM_LASTEMP_SLOPE);
  std::int32_t off = 0;
  if (meta->GetInt(MKEY_SBEAM_LASTEMP_CORR_OFF, &off) != 0) off = 0;
  std::int32_t stdType = kAbsentType;
  if (meta->GetInt(MKEY_SBEAM_LASSTD_TYPE, &stdType) != 0) stdType = kAbsentType;
  if (stdType == kAbsentType) stdType = SBEAM_STD_SPLINE;

  double nu = laser;
  if (!(nu > 0.0) || !std::isfinite(nu)) nu = SBEAM_DEFAULT_LASER_WAVENUMBER;

  if (temp > 0.0f && temp < 900.0f && off != 1 && UsableCoefficient(offset) && UsableCoefficient(slope)) {
    const double corrected = static_cast<double>(slope) * temp + static_cast<double>(offset);
    // A correction that moves the wavenumber by more than half (or out of
    // the finite numbers) is a broken calibration: the reading stays.
    if (std::isfinite(corrected) && !(std::fabs(corrected - nu) > 0.5 * nu)) nu = corrected;
  } else {
    stdType = SBEAM_STD_NONE;
  }
  meta->SetInt(MKEY_SBEAM_LASSTD_TYPE, stdType);
  *wavenumber = nu;
  *type = stdType;
  return 0;
}

std::int32_t SBeamCreator::NewConversion(DFilterMsg* msg) {
  if (!msg) {
    TraceOut("SBeamCreator: Bad pointer\n");
    return -1;
  }
  GenericData* source = msg->GetSource();
  SBeam* result = nullptr;
  if (!source) {
    TraceOut("SBeamCreator: Bad pointer\n");
  } else if (source->GetType() != DATATYPE_IGRAM) {
    TraceOut("SBeamCreator: Bad data type (source)\n");
  } else {
    result = CreateSBeam(static_cast<Igram*>(source), msg->m_pMetaVals);
    if (!result) TraceOut("SBeamCreator: Error in conversion\n");
  }
  return Reply(msg, FILTER_MSG_DONE, result ? FILTER_STATUS_OK : FILTER_STATUS_FAILED, result);
}

SBeam* SBeamCreator::CreateSBeam(Igram* igram, MetaVals* meta) {
  if (!igram) return nullptr;
  // Every path out gives back what is still held, in the reverse order of
  // taking it: the result's write access and reference, the engine mutex,
  // the interferogram's read access.
  ReadAccess source(igram);
  if (!source.Held() || !source.Data()) return nullptr;
  const double* values = source.Elements<double>();
  const std::int32_t n = static_cast<std::int32_t>(igram->GetSize());

  auto lock = LockEngineOf(!m_pOwnEngine);
  if (!m_pOwnEngine && !lock.owns_lock()) return nullptr;
  SBeamEngine& engine = m_pOwnEngine ? *m_pOwnEngine : SBeamEngine::Process();
  // The shared engine belongs to the single-beam filters while one exists;
  // should anything have ended it meanwhile, it is set up again.
  if (!engine.IsInitialised()) engine.DLSCompute_Init(kEngineA, kEngineB, kEngineC);

  double nu = SBEAM_DEFAULT_LASER_WAVENUMBER;
  std::int32_t type = SBEAM_STD_NONE;
  if (meta) ComputeLaserWavenumber(meta, &nu, &type);

  DLSSettings settings;
  GetSettings(&settings, meta);
  engine.DLSSetSettings(&settings);
  const std::int32_t count = engine.DLSCompute(values, n, nullptr);
  if (count <= 0) {
    if (count == 0) PrintOut("Warning: CreateSBeam(): No src ptr\n");
    return nullptr;
  }

  DataRef<SBeam> result(NewResult(count));
  WriteAccess access(result.get(), DATASTATE_NEW);
  if (!access.Held() || !access.Data()) {
    PrintOut("Warning: CreateSBeam(): No dest ptr\n");
    return nullptr;
  }
  double* dest = access.Elements<double>();

  // The engine's result (still under the engine mutex) goes into the
  // result: re-gridded onto the standard axis or copied unchanged.
  const double* computed = engine.ResultData();

  if (meta) {
    auto guard = LockValList(meta);
    meta->SetFloat(MKEY_SBEAM_LASWAVENUM_USED, static_cast<float>(nu));
  }
  const UniformGrid measured{0.0, nu * (count - 1) / count, count};
  const UniformGrid standard{0.0, SBEAM_STANDARD_LASER_WAVENUMBER * (count - 1) / count, count};
  // Types other than 1 and 2, and a re-gridding that fails, leave the
  // single beam on its measured axis (copied over unchanged).
  const std::int32_t applied = StandardizeSBeam(type, m_pSplineCalc, measured, computed, standard, dest);
  if (applied < 0) return nullptr;
  const UniformGrid axis = applied != SBEAM_STD_NONE ? standard : measured;

  const bool mini = GetProducedType() == DATATYPE_MINISBEAM;
  if (meta) {
    auto guard = LockValList(meta);
    meta->SetInt(MKEY_SBEAM_LASSTD_TYPE, applied);
    meta->SetFloat(mini ? MKEY_SBEAM_MINI_WAVENUM_MIN : MKEY_SBEAM_LASWAVENUM_MIN,
                   static_cast<float>(axis.first));
    meta->SetFloat(mini ? MKEY_SBEAM_MINI_WAVENUM_MAX : MKEY_SBEAM_LASWAVENUM_MAX,
                   static_cast<float>(axis.last));
  } else {
    PrintOut("Warning: SBeamCreator did not get MetaVals to store in\n");
  }

  result->SetXRange(axis.first, axis.last);
  result->SetResolution(settings.Resolution);
  if (lock.owns_lock()) lock.unlock();
  source.Unlock();
  access.Commit(DATASTATE_VALID, static_cast<std::uint32_t>(count));
  return result.release();
}

}  // namespace nalto
