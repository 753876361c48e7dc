/*
 * Judges each scan by its interferogram and laser amplitudes and keeps a lost or found state from
 * one scan to the next. Check measures both amplitudes, clears the loss on a good scan, and on a
 * bad one decides whether to report the loss, count a saturated scan or merely count on. The order
 * matters: a scan that reports the loss returns before the saturation step.
 */
#include "CenterburstMonitor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "TraceOut.h"

namespace nalto {

namespace {

// |trunc(v)| as a wide integer, saturating far outside the magnitude window
// (and for a value that is not a number, which then counts as bad).
std::int64_t TruncMagnitude(double v) {
  constexpr double kLimit = 4.0e18;
  // Written as a negated comparison so that NaN, for which every comparison is false, takes this
  // branch too.
  if (!(std::fabs(v) < kLimit)) return static_cast<std::int64_t>(kLimit);
  return std::llabs(static_cast<std::int64_t>(std::trunc(v)));
}

}  // namespace

void CenterburstMonitor::Check(std::int32_t instrumentType, const IgramStats& peaks, const LaserStats& laser,
                               std::int32_t* status) {
  const bool newer = instrumentType == 6 || instrumentType == 8;

  const std::int64_t m = std::max(TruncMagnitude(peaks.maxValue - peaks.dcOffset),
                                  TruncMagnitude(peaks.minValue - peaks.dcOffset));
  const bool badIr = m < kMinMagnitude || m >= kMaxMagnitude;
  if (badIr) TraceOut("+++ Found bad IR magnitude\n");

  const std::int64_t absMax = std::llabs(static_cast<std::int64_t>(laser.maxVal));
  const std::int64_t absMin = std::llabs(static_cast<std::int64_t>(laser.minVal));
  // The smaller extreme must reach the minimum and the larger stay below full scale, so one weak
  // side is enough to fail the scan.
  const bool badLaser = std::min(absMax, absMin) < kMinMagnitude || std::max(absMax, absMin) >= kMaxMagnitude;
  if (badLaser) TraceOut("+++ Found bad Laser magnitude\n");

  if (!badIr && !badLaser) {
    if (m_bLost) {
      TraceOut("+++ Found Centerburst; setting ServoMode and Res to desired values\n");
      m_bLost = false;
      m_nLostCount = 0;
      m_nSaturationCount = 0;
      if (status) *status = kStatusFound;
    }
    m_nBadCount = 0;
    return;
  }

  ++m_nBadCount;
  bool trigger;
  if (!m_bLost) {
    if (instrumentType == 7) {
      // With type 7, bad scans 1 to 3 pass without a report and the fourth reports the loss; a
      // good scan in between restarts the run.
      trigger = m_nBadCount > 3;
      if (trigger) m_nLostCount = 0;
    } else {
      trigger = true;
    }
  } else {
    // Starting from a count of 0, the first report makes it 1 and each further bad scan adds one,
    // so it reaches 4 at the fifth bad scan, which reports again.
    trigger = m_nLostCount % 5 == 4;
  }

  if (trigger) {
    TraceOut("+++ Lost Centerburst; overriding ServoMode and Res (nPeak = %f)\n", peaks.peakValue);
    m_bLost = true;
    if (status) *status = kStatusLost;
    ++m_nLostCount;
    return;
  }

  if (m_bLost && newer && m > kMaxMagnitude) {
    // Starting from 0, seven saturated scans raise the count to 7 and the next one ends the loss.
    if (m_nSaturationCount % 8 == 7) {
      TraceOut("+++ Got saturated IR -- trying to return to Normal Mode\n");
      m_nLostCount = 0;
      m_bLost = false;
      if (status) *status = kStatusFound;
    } else {
      ++m_nSaturationCount;
    }
  }
  ++m_nLostCount;
}

}  // namespace nalto
