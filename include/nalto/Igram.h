#pragma once
#include <cstdint>
#include <memory>

#include <nalto/BufferData.h>
#include <nalto/IgramStats.h>
#include <nalto/NaltoExport.h>

// An interferogram (doubles) on the laser timing, with the x value of each
// point. A coadded interferogram keeps the sum of its sources; with
// DataPtrMode DATAPTR_NORMALIZED a read access yields the sum divided by the
// source count (a copy computed when first needed after each change).
// The buffer carries guard words. Names, self-test check and files:
// BufferData.h (the files hold the data, never the normalized copy).
class NALTO_API Igram : public BufferData<double> {
 public:
  explicit Igram(std::int32_t capacity);
  ~Igram() override;
  // Back in its pool: the normalized copy's buffer goes back to the shared
  // store for the next coadd.
  void Reset() override;

  // DATAPTR_RAW: the data. DATAPTR_NORMALIZED: the data when the source
  // count is at most 1, else the normalized copy. Any other mode (or no
  // memory for the copy): the lock is given back, null and -1.
  std::int32_t LockForRead(void** ppData) override;
  // Both mark the normalized copy stale before ending the access.
  std::int32_t UnlockWithSize(std::int32_t state, std::uint32_t size) override;
  std::int32_t UnlockAfterWrite(std::int32_t state) override;

  // The x-axis array (capacity elements). 0; -1 for a null out pointer.
  virtual std::int32_t GetXAxis(double** xAxis);
  // Statistics of the raw data (raw set) or of what a read access yields:
  // minimum and maximum (first occurrence), the peak (the one of larger
  // magnitude; a tie gives the minimum), the points right of the peak, and
  // the DC offset, the mean of the 50 points that end 5 points before the
  // last (of the points from the start to 6 before the end when there are
  // fewer than 55; 0 with 5 points or fewer). 0; -1 for a null record or
  // when the data cannot be read.
  virtual std::int32_t GetStats(IgramStats* stats, bool raw);

  // The extremes GetStats reports, of d[0 .. n-1]: minValue / minIndex,
  // maxValue / maxIndex (first occurrence; -1 and +-DBL_MAX when no value
  // is below DBL_MAX / above -DBL_MAX), peakValue / peakIndex (the one of
  // larger magnitude, a tie giving the minimum). Leaves the other fields.
  // Whatever judges an interferogram by its peak uses this, so that it sees
  // the peak the statistics report.
  static void FindExtremes(const double* d, std::uint32_t n, IgramStats& s);

 private:
  void ComputeStats(const double* d, std::uint32_t n, IgramStats& s);

  const std::unique_ptr<double[]> m_pXAxis;
  // Under the data lock: the normalized copy (a buffer of the shared store,
  // taken on the first normalized read) and what it was made from.
  std::unique_ptr<double[]> m_pNormalized;
  bool m_bNormValid = false;
  std::int32_t m_nNormDivisor = 0;
  std::uint32_t m_nNormSize = 0;
  // Results of the last statistics (under the data lock).
  double m_dMinValue = 0.0;
  double m_dMaxValue = 0.0;
  double m_dPeakValue = 0.0;
  double m_dDcOffset = 0.0;
  std::int32_t m_nMinIndex = -1;
  std::int32_t m_nMaxIndex = -1;
  std::int32_t m_nPeakIndex = -1;
};
