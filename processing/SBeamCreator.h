#pragma once
#include <cstdint>
#include <memory>

#include "DLSdSplineCalc.h"
#include "Filter.h"
#include "SBeamEngine.h"

class Igram;
class MetaVals;
class SBeam;

namespace nalto {

// Laser wavenumber used when a scan does not give a usable one (cm^-1).
constexpr double SBEAM_DEFAULT_LASER_WAVENUMBER = 7630.0;
// Laser wavenumber of the standard axis: a standardized single beam of n
// points runs from 0 to this value * (n - 1) / n.
constexpr double SBEAM_STANDARD_LASER_WAVENUMBER = 7633.587890625;

// Makes the full-resolution single beam of an interferogram (nodes 5 and
// 10 of the chain: single scans and complete coadds through one queue).
//
// The single beam is computed by the process-wide single-beam engine, which
// exists while at least one single-beam filter exists: the first filter
// constructed sets it up, the last one destroyed frees it. Every use of the
// engine (its result is re-gridded straight from the engine's buffer) runs
// under one process-wide engine mutex, so single beams are computed one at
// a time in the whole process.
//
// The wavenumber axis follows from the laser: an interferogram sampled at
// every laser zero crossing has two points per fringe, so a single beam of
// n points spans 0 .. nu (one point every nu / n wavenumbers). With a
// standardization type of 1 (linear) or 2 (spline) the single beam is then
// moved onto the standard axis, so that spectra of instruments with
// slightly different lasers share one axis.
class SBeamCreator : public Filter {
 public:
  SBeamCreator();
  ~SBeamCreator() override;

  std::int32_t GetFilterKind() override;
  // Needs an Igram source; replies 0 with the single beam, else
  // FILTER_STATUS_FAILED without a result.
  std::int32_t NewConversion(DFilterMsg* msg) override;

  // Type of the result (SBeam).
  virtual std::uint32_t GetProducedType();
  // The engine settings for a scan: every field from its MetaVals key, a
  // key that is absent or negative giving the default (resolution 4, phase
  // points 512, apodization 1, zero fill 0, offset correction 0, phase type
  // 1, phase apodization 1); single-sided. Null MetaVals: all defaults.
  virtual void GetSettings(DLSSettings* settings, MetaVals* meta);
  // An empty result of at least `points` elements from its pool, or null.
  virtual SBeam* NewResult(std::int32_t points);

  // The single beam of `igram` (owned by the caller), or null when none
  // could be made. Takes the engine mutex; callable from any thread (the
  // filter self-test calls it directly). The laser wavenumber used, the
  // standardization type applied and the axis limits are written into
  // `meta`. Without MetaVals the settings take their defaults, the laser
  // wavenumber is 7630 and the single beam stays on its measured axis.
  SBeam* CreateSBeam(Igram* igram, MetaVals* meta);

  // The laser wavenumber and standardization type of a scan.
  //
  // The wavenumber is MKEY_SBEAM_LASWAVENUM (7630 when absent, not above 0
  // or not finite). When the external temperature MKEY_HW_TEMP_EXT0 lies
  // strictly between 0 and 900, the correction is not switched off
  // (MKEY_SBEAM_LASTEMP_CORR_OFF != 1) and both coefficients are usable, it
  // is corrected to slope * T + intercept, unless that differs from it by
  // more than half of it; the standardization type MKEY_SBEAM_LASSTD_TYPE
  // is then kept as it is (2 when absent or -2). Otherwise the type is 0:
  // no correction and no standardization. A coefficient is unusable when
  // absent (-2.0), not finite, or one of the two "unset" bit patterns
  // 0xFFFFFFFF and 0x7FFFFFFF.
  //
  // The type is written back into MKEY_SBEAM_LASSTD_TYPE. 0; -1 for null
  // out pointers (nothing done) or null MetaVals (7630 and type 0).
  static std::int32_t ComputeLaserWavenumber(MetaVals* meta, double* wavenumber, std::int32_t* type);

  // Number of single-beam filters alive in the process (the engine exists
  // while it is above 0).
  static std::int32_t GetFilterCount();

  // How many times this filter's spline re-gridding had to set its spline
  // up for a new point count (0 before the first spline re-gridding).
  std::uint32_t GetSplineBuildCount();

  // Gives this filter a single-beam engine of its own, set up with the
  // sizes the shared one has: its conversions then use it without the
  // engine mutex, and give the same bits as with the shared engine. For a
  // processing context whose thread alone calls CreateSBeam; call it before
  // the first conversion. 0, or -1 when the engine cannot be set up (the
  // filter keeps the shared one).
  std::int32_t UseOwnEngine();
  bool HasOwnEngine() const { return m_pOwnEngine != nullptr; }

 protected:
  // For MiniSBeamCreator: names the task and leaves starting it to the
  // subclass.
  SBeamCreator(const char* name, bool startTask);

  // Fills `settings` as GetSettings describes, with resolution and phase
  // points from the given keys; with `writeBack` a default used for either
  // of those two is stored under its key.
  static void FillSettings(DLSSettings* settings, MetaVals* meta, std::uint32_t resKey,
                           std::int32_t resDefault, std::uint32_t phaseKey, std::int32_t phaseDefault,
                           bool writeBack);

 private:
  void EngineAttach();
  void EngineDetach();

  // Spline of the spline re-gridding, kept between scans; used only under
  // the engine mutex (or by the thread of an own engine's context).
  std::unique_ptr<DLSdSplineCalc> m_pSplineCalc;
  // The engine of UseOwnEngine; null: the process-wide one.
  std::unique_ptr<SBeamEngine> m_pOwnEngine;
};

}  // namespace nalto
