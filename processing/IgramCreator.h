#pragma once
#include <cstdint>
#include <limits>
#include <vector>

#include "CenterburstMonitor.h"
#include "Filter.h"
#include <nalto/IgramStats.h>
#include "LaserCrossings.h"
#include "LaserExtrema.h"

class Igram;
class MetaVals;
class RawHwData;
class VelCurve;

namespace nalto {

class ResamplingFilterIf;

// Figures of the IR channel over the resampled span of one scan.
struct IrStats {
  std::int32_t peakVal = 0;  // the extreme of larger magnitude
  std::int32_t peakIndex = -1;
  std::int32_t maxVal = std::numeric_limits<std::int32_t>::min();
  std::int32_t maxIndex = -1;
  std::int32_t minVal = std::numeric_limits<std::int32_t>::max();
  std::int32_t minIndex = -1;
  double shiftRatio = 9999.0;  // where the centerburst lies between its crossings
};

// Turns one raw scan into an interferogram resampled on the reference
// laser's zero crossings, with its velocity curve (node 4 of the chain).
//
// The IR detector is sampled at a fixed clock; the laser crossings are
// timestamped in fine units (P per IR sample: 480 for instrument type 8,
// else 512). Every output point lies between two successive crossings at the
// fraction at which the IR centerburst lies between its own neighbouring
// crossings, so one point falls exactly on the centerburst and the others at
// one per crossing interval; its value is the IR signal there, evaluated by
// the polyphase low-pass filter of the instrument type and detector.
//
// Each conversion also measures the scan (laser and IR extremes, the
// interferogram's peaks and DC offset) into the scan's MetaVals and watches
// the centerburst: the reply status reports a lost (FILTER_STATUS_CB_LOST)
// or regained (FILTER_STATUS_CB_FOUND) centerburst, on which the data
// manager switches the servo's scan mode.
//
// The working arrays grow to the largest block seen and are reused, so a
// warm filter converts without touching the heap. Everything here runs on
// the filter's task (or on one caller's thread, as the self-test does).
class IgramCreator : public Filter {
 public:
  // Points below which a conversion yields no interferogram.
  static constexpr std::int32_t kMinPoints = 55;
  // Entries a velocity curve can hold.
  static constexpr std::int32_t kVelCurveCapacity = 10240;

  IgramCreator();
  ~IgramCreator() override;

  std::int32_t GetFilterKind() override;
  // Needs a RawHwData source. The Igram (or none) becomes the result, the
  // velocity curve (made also when no Igram is) is added to the scan's
  // ScanInfo; the status is CreateIgram's.
  std::int32_t NewConversion(DFilterMsg* msg) override;

  // The conversion: the interferogram of the raw block with one reference,
  // or null. meta (may be null) gives the instrument type and detector kind
  // and receives the scan's figures. *status (may be null) gets 0,
  // FILTER_STATUS_CB_LOST or FILTER_STATUS_CB_FOUND. Any block content and
  // size is accepted.
  Igram* CreateIgram(RawHwData* raw, MetaVals* meta, std::int32_t* status);
  // The velocity curve of the last conversion's crossings (mode 0 single
  // intervals, 1 and 2 double intervals from even or odd crossings) with one
  // reference, or null when no curve could be had from its pool.
  VelCurve* MakeVelCurve(std::int32_t mode);
  // The centerburst supervision for the figures of the last conversion; the
  // instrument type is read from meta (absent: type 0).
  void CheckCenterburst(MetaVals* meta, std::int32_t* status);

  // --- figures of the last conversion ------------------------------------
  std::int32_t GetPhases() const { return m_nPhases; }
  std::int32_t GetLaserOffset() const { return m_nLaserOffset; }
  // Resampling filter and margin (samples kept clear at both ends) used.
  const ResamplingFilterIf* GetResampler() const { return m_pResampler; }
  std::int32_t GetMargin() const { return m_nMargin; }
  bool GetDirection() const { return m_bDirection; }
  const LaserCrossings& GetCrossings() const { return m_crossings; }
  const LaserStats& GetLaserStats() const { return m_extrema.Stats(); }
  const IrStats& GetIrStats() const { return m_irStats; }
  const IgramStats& GetIgramPeaks() const { return m_igramPeaks; }
  const CenterburstMonitor& GetCenterburstMonitor() const { return m_monitor; }
  std::uint32_t GetScanCounter() const { return m_nScanCounter; }

 private:
  // Resamples the IR channel into values / xAxis (xAxis may be null), at
  // most capacity points. Returns the number of points.
  std::int32_t Resample(double* values, double* xAxis, std::int32_t capacity);
  // IR figures over the samples from 31 before the first point's sample to
  // 32 after the last one's; each sample is compared with both the maximum
  // and the minimum so far.
  void MeasureIr(std::int32_t first, std::int32_t last);
  // Grows the working arrays to `samples` samples per channel and
  // `points` positions.
  void Reserve(std::int32_t samples, std::int32_t points);

  // Crossings from the laser timestamps: the only mode, set per conversion.
  std::int32_t m_nLaserMode = 1;
  std::int32_t m_nPhases = 480;
  std::int32_t m_nLaserOffset = 2963;
  std::int32_t m_nInstrType = 0;
  std::int32_t m_nDetector = 0;
  std::int32_t m_nMargin = 32;
  const ResamplingFilterIf* m_pResampler = nullptr;

  // Samples of the current scan: m_nSamples per channel.
  std::vector<std::int32_t> m_vLaser;
  std::vector<std::int32_t> m_vIrInt;
  std::vector<double> m_vIrDouble;
  std::int32_t m_nSamples = 0;
  // Largest magnitude of the IR samples, -1 without samples.
  std::int32_t m_nIrPeakMagnitude = -1;
  // Fine positions of the points being made.
  std::vector<std::int32_t> m_vPositions;

  LaserExtrema m_extrema;
  LaserCrossings m_crossings;
  bool m_bDirection = false;
  IrStats m_irStats;
  IgramStats m_igramPeaks{};
  CenterburstMonitor m_monitor;
  std::uint32_t m_nScanCounter = 0;
};

}  // namespace nalto
