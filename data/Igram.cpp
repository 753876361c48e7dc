/*
 * Holds an interferogram with its x axis, serves readers either the stored values or a copy
 * divided by the source count, and computes peak and offset statistics. The copy is built on
 * demand in LockForRead and reused until a write access ends, the size or source count changes, or
 * Reset returns it to the store.
 */
#include <nalto/Igram.h>

#include <cfloat>
#include <cmath>
#include <new>

#include "ExtremeSearch.h"
#include "NormalizedCopyStore.h"

using namespace nalto;

Igram::Igram(std::int32_t capacity)
    : BufferData(DATATYPE_IGRAM, capacity), m_pXAxis(new double[GetCapacity()]()) {}

Igram::~Igram() = default;

void Igram::Reset() {
  GenericData::Reset();
  if (m_pNormalized) NormalizedCopyStore::Give(std::move(m_pNormalized), GetCapacity());
  m_bNormValid = false;
}

std::int32_t Igram::LockForRead(void** ppData) {
  if (ppData == nullptr) return -1;
  if (GenericData::LockForRead(ppData) != 0) return -1;
  const std::int32_t mode = GetDataPtrMode();
  if (mode == DATAPTR_RAW) return 0;
  if (mode == DATAPTR_NORMALIZED) {
    const std::int32_t divisor = GetSourceCount();
    // With no source or one, dividing is pointless or impossible, so the stored values themselves
    // are handed out.
    if (divisor <= 1) return 0;
    const std::uint32_t n = GetSize();
    // Sources can be counted without a write access, so the divisor and size are compared as well
    // as the flag. With 4 sources a stored 10.0 reads as 2.5.
    if (!m_bNormValid || m_nNormDivisor != divisor || m_nNormSize != n) {
      if (!m_pNormalized) m_pNormalized = NormalizedCopyStore::Take(GetCapacity());
      if (!m_pNormalized) {
        GenericData::UnlockAfterRead(DATASTATE_UNCHANGED);
        *ppData = nullptr;
        return -1;
      }
      const double* d = Elements();
      double* out = m_pNormalized.get();
      const auto count = static_cast<double>(divisor);
      for (std::uint32_t i = 0; i < n; ++i) out[i] = d[i] / count;
      m_bNormValid = true;
      m_nNormDivisor = divisor;
      m_nNormSize = n;
    }
    *ppData = m_pNormalized.get();
    return 0;
  }
  GenericData::UnlockAfterRead(DATASTATE_UNCHANGED);
  *ppData = nullptr;
  return -1;
}

std::int32_t Igram::UnlockWithSize(std::int32_t state, std::uint32_t size) {
  // Must happen before the base call gives up the lock, or another reader could still be handed
  // the old copy.
  if (HoldsDataLock()) m_bNormValid = false;
  return GenericData::UnlockWithSize(state, size);
}

std::int32_t Igram::UnlockAfterWrite(std::int32_t state) {
  if (HoldsDataLock()) m_bNormValid = false;
  return GenericData::UnlockAfterWrite(state);
}

std::int32_t Igram::GetXAxis(double** xAxis) {
  if (xAxis == nullptr) return -1;
  *xAxis = m_pXAxis.get();
  return 0;
}

void Igram::FindExtremes(const double* d, std::uint32_t n, IgramStats& s) {
  const ExtremeSearch::Result r = ExtremeSearch::MinMax(d, static_cast<std::int64_t>(n));
  const double minValue = r.minValue;
  const double maxValue = r.maxValue;
  const auto minIndex = static_cast<std::int32_t>(r.minIndex);
  const auto maxIndex = static_cast<std::int32_t>(r.maxIndex);
  // The comparison is strict, so equal magnitudes choose the minimum. Minimum -3 and maximum 2
  // give the peak -3.
  const bool maxWins = std::fabs(minValue) < std::fabs(maxValue);

  s.minValue = minValue;
  s.minIndex = minIndex;
  s.maxValue = maxValue;
  s.maxIndex = maxIndex;
  s.peakValue = maxWins ? maxValue : minValue;
  s.peakIndex = maxWins ? maxIndex : minIndex;
}

void Igram::ComputeStats(const double* d, std::uint32_t n, IgramStats& s) {
  // DC offset: the points n - 55 .. n - 6 (those that exist).
  double dc = 0.0;
  // For n = 100 this averages points 45 to 94, fifty in all; for n = 10, points 0 to 4. Five
  // points or fewer leave the offset at 0.
  if (n > 5) {
    const std::uint32_t hi = n - 6;
    const std::uint32_t lo = n > 55 ? n - 55 : 0;
    double sum = 0.0;
    for (std::uint32_t i = lo; i <= hi; ++i) sum += d[i];
    dc = sum / static_cast<double>(hi - lo + 1);
  }

  FindExtremes(d, n, s);
  s.dcOffset = dc;
  // Includes the peak itself: n = 100 with the peak at 40 gives 60.
  s.pointsToRight = static_cast<std::int32_t>(n) - s.peakIndex;

  m_dMinValue = s.minValue;
  m_nMinIndex = s.minIndex;
  m_dMaxValue = s.maxValue;
  m_nMaxIndex = s.maxIndex;
  m_dPeakValue = s.peakValue;
  m_nPeakIndex = s.peakIndex;
  m_dDcOffset = s.dcOffset;
}

std::int32_t Igram::GetStats(IgramStats* stats, bool raw) {
  if (stats == nullptr) return -1;
  // Raw statistics bypass LockForRead and so ignore the data pointer mode; the others follow it.
  if (raw) {
    if (LockData() != 0) return -1;
    ComputeStats(Elements(), GetSize(), *stats);
    UnlockData();
    return 0;
  }
  void* data = nullptr;
  if (LockForRead(&data) != 0) return -1;
  ComputeStats(static_cast<const double*>(data), GetSize(), *stats);
  UnlockAfterRead(DATASTATE_UNCHANGED);
  return 0;
}
