#include "IgramCreator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "DataRef.h"
#include <nalto/DataTypes.h>
#include <nalto/Igram.h>
#include "DataAllocators.h"
#include "ExtremeSearch.h"
#include "IgramScan.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "LockValList.h"
#include "PeakInterpolation.h"
#include <nalto/RawHwData.h>
#include "ReadAccess.h"
#include "RawWordExtraction.h"
#include "ResamplePositions.h"
#include "ResamplingFilterIf.h"
#include <nalto/ScanInfo.h>
#include "TraceOut.h"
#include <nalto/VelCurve.h>
#include "WriteAccess.h"

namespace nalto {

namespace {

using IgramScan::kDetectorDtgs;
using IgramScan::ReadInt;

// Instrument type whose laser counter runs at 480 fine units per IR sample.
constexpr std::int32_t kType480 = 8;
constexpr std::int32_t kPhases480 = 480;
constexpr std::int32_t kPhases512 = 512;
// Fine-unit position of the first crossing relative to the counter reading.
constexpr std::int32_t kLaserOffset480 = 2963;
constexpr std::int32_t kLaserOffset512 = 4923;
// Resampling filter kinds of GetResamplingFilter.
constexpr std::int32_t kFilterKindDtgs = 1;
constexpr std::int32_t kFilterKindOther = 2;
// Samples kept clear at both ends of the IR channel.
constexpr std::int32_t kMarginDtgs = 64;
constexpr std::int32_t kMarginOther = 32;
// A timestamped crossing within this many fine units of a provisional one
// (from the analog laser extrema) starts on the same kind of extremum.
constexpr std::int64_t kDirectionTolerance = 500;
// IR statistics look this far beyond the resampled span on either side.
constexpr std::int32_t kIrSpanBefore = 31;
constexpr std::int32_t kIrSpanAfter = 32;
// An IR peak beyond the full scale of the samples is an error.
constexpr std::int32_t kIrPeakLimit = IgramScan::kFullScale;

std::int64_t Magnitude(std::int32_t v) { return std::llabs(static_cast<std::int64_t>(v)); }

// The searches for where a known value first occurs test sixteen samples
// at a time and look into them only once they hold the value.

// Index of the first y[i] == v for i in [from, to); v occurs there.
std::int32_t FirstOf(const std::int32_t* y, std::int32_t from, std::int32_t to, std::int32_t v) {
  std::int32_t i = from;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi32(v);
  for (; i + 16 <= to; i += 16) {
    const auto eq = [&](std::int32_t k) {
      return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i + k)), want);
    };
    const __m128i any = _mm_or_si128(_mm_or_si128(eq(0), eq(4)), _mm_or_si128(eq(8), eq(12)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
#endif
  while (i + 1 < to && y[i] != v) ++i;
  return i;
}

// The largest and the smallest of y[0 .. count-1] (count > 0), 24-bit
// samples.
void Extremes24(const std::int32_t* y, std::int32_t count, std::int32_t& maxVal, std::int32_t& minVal) {
  const VectorPath path = CpuFeatures::Fastest();
  if (path != VectorPath::kSse2) {
    // 256-bit integer max / min where there are, else the portable loop.
    ExtremeSearch::Range(y, count, maxVal, minVal, path);
    return;
  }
  std::int32_t i = 0;
  std::int32_t hi = y[0];
  std::int32_t lo = y[0];
#if defined(__SSE2__)
  // The base instruction set has no 32-bit integer max / min; in single
  // precision every 24-bit value is exact and keeps its order.
  if (count >= 4) {
    __m128 mx = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
    __m128 mn = mx;
    for (i = 4; i + 4 <= count; i += 4) {
      const __m128 v = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)));
      mx = _mm_max_ps(mx, v);
      mn = _mm_min_ps(mn, v);
    }
    alignas(16) float a[4];
    alignas(16) float b[4];
    _mm_store_ps(a, mx);
    _mm_store_ps(b, mn);
    for (int k = 0; k < 4; ++k) {
      hi = std::max(hi, static_cast<std::int32_t>(a[k]));
      lo = std::min(lo, static_cast<std::int32_t>(b[k]));
    }
  }
#endif
  for (; i < count; ++i) {
    hi = std::max(hi, y[i]);
    lo = std::min(lo, y[i]);
  }
  maxVal = hi;
  minVal = lo;
}

// Index of the first of y[0 .. count-1] of magnitude m (24-bit samples),
// 0 when none is.
std::int32_t FirstMagnitude(const std::int32_t* y, std::int32_t count, std::int32_t m) {
  std::int32_t i = 0;
#if defined(__SSE2__)
  const __m128i plus = _mm_set1_epi32(m);
  const __m128i minus = _mm_set1_epi32(-m);
  for (; i + 16 <= count; i += 16) {
    __m128i any = _mm_setzero_si128();
    for (std::int32_t k = 0; k < 16; k += 4) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i + k));
      any = _mm_or_si128(any, _mm_or_si128(_mm_cmpeq_epi32(v, plus), _mm_cmpeq_epi32(v, minus)));
    }
    if (_mm_movemask_epi8(any) != 0) break;
  }
#endif
  while (i < count && (y[i] < 0 ? -y[i] : y[i]) != m) ++i;
  return i < count ? i : 0;
}

}  // namespace

IgramCreator::IgramCreator() : Filter("IgramCreator") { StartFilter(); }

IgramCreator::~IgramCreator() { StopFilter(); }

std::int32_t IgramCreator::GetFilterKind() { return FILTER_KIND_CREATOR; }

std::int32_t IgramCreator::NewConversion(DFilterMsg* msg) {
  if (!msg || !msg->GetSource()) {
    TraceOut("IgramCreator: Bad pointer\n");
    return msg ? Reply(msg, FILTER_MSG_DONE, FILTER_STATUS_OK, nullptr) : -1;
  }
  GenericData* source = msg->GetSource();
  if (source->GetType() != DATATYPE_RAWHWDATA) {
    TraceOut("IgramCreator: Bad data type (source)\n");
    return Reply(msg, FILTER_MSG_DONE, FILTER_STATUS_OK, nullptr);
  }
  std::int32_t status = FILTER_STATUS_OK;
  Igram* igram = CreateIgram(static_cast<RawHwData*>(source), msg->m_pMetaVals, &status);
  if (!igram) TraceOut("IgramCreator: Error in conversion\n");
  if (VelCurve* curve = MakeVelCurve(m_bDirection ? 1 : 2)) {
    curve->SetScanNum(source->GetScanNum());
    if (msg->m_pScanInfo) msg->m_pScanInfo->AddSource(curve);
    curve->Release();
  }
  return Reply(msg, FILTER_MSG_DONE, status, igram);
}

void IgramCreator::Reserve(std::int32_t samples, std::int32_t points) {
  const std::size_t s = static_cast<std::size_t>(std::max(samples, 0));
  if (m_vLaser.size() < s) m_vLaser.resize(s);
  if (m_vIrInt.size() < s) m_vIrInt.resize(s);
  if (m_vIrDouble.size() < s) m_vIrDouble.resize(s);
  const std::size_t p = static_cast<std::size_t>(std::max(points, 0));
  if (m_vPositions.size() < p) m_vPositions.resize(p);
}

Igram* IgramCreator::CreateIgram(RawHwData* raw, MetaVals* meta, std::int32_t* status) {
  if (status) *status = FILTER_STATUS_OK;
  // Counted on every call, whatever comes of it.
  const std::int32_t scan = static_cast<std::int32_t>(m_nScanCounter++);
  // Nothing of an earlier scan may reach this scan's velocity curve.
  m_crossings.Clear();
  m_nLaserMode = 1;
  if (!raw) return nullptr;

  // The source's words. Every path out gives back what is still held in
  // the reverse order: the result's write access and reference, then the
  // source.
  ReadAccess source(raw);
  if (!source.Held() || source.Data() == nullptr) return nullptr;
  const auto* words = source.Elements<std::int32_t>();
  const std::uint32_t size = std::min(raw->GetSize(), raw->GetCapacity());
  const std::int32_t n = static_cast<std::int32_t>(std::min<std::uint32_t>(size, 0x7FFFFFFFu));
  const std::int32_t s = n / 2;

  // Instrument geometry.
  {
    auto lock = LockValList(meta);
    m_nInstrType = ReadInt(lock ? meta : nullptr, MKEY_HW_INSTR_TYPE);
    m_nDetector = ReadInt(lock ? meta : nullptr, MKEY_HW_ENGINE_INFO0) & 0xFF;
  }
  if (m_nInstrType == kType480) {
    m_nPhases = kPhases480;
    m_nLaserOffset = kLaserOffset480;
  } else {
    m_nPhases = kPhases512;
    m_nLaserOffset = kLaserOffset512;
  }

  // The interferogram.
  const std::int32_t capacity = n / 8;
  DataRef<Igram> igram(IgramAllocator::Instance().Alloc(capacity));
  if (!igram) {
    TraceOut("Error: Could not allocate Igram\n");
    return nullptr;
  }
  WriteAccess access(igram.get(), DATASTATE_UNCHANGED);
  if (!access.Held() || access.Data() == nullptr) {
    TraceOut("Error: Could not get Igram pointer\n");
    access.CommitKeepingSize(DATASTATE_UNCHANGED);
    return nullptr;
  }
  auto* values = access.Elements<double>();
  double* xAxis = nullptr;
  if (igram->GetXAxis(&xAxis) != 0) xAxis = nullptr;

  // Both channels. A channel position outside the pair leaves fewer
  // samples in the block; both channels are used as far as both reach.
  Reserve(s, capacity);
  const std::int32_t laserPos = raw->GetFirstChannelPos();
  const std::int32_t irPos = raw->GetSecondChannelPos();
  if ((laserPos == 0 && irPos == 1) || (laserPos == 1 && irPos == 0)) {
    // The usual interleaving: both channels, and the centerburst's
    // magnitude, in one pass over the words.
    m_nIrPeakMagnitude = RawWordExtraction::ExtractPair(words, n, laserPos, m_vLaser.data(), m_vIrInt.data(),
                                                        m_vIrDouble.data());
    m_nSamples = s;
  } else {
    const std::int32_t laserCount =
        RawWordExtraction::ExtractChannel(words, n, laserPos, m_vLaser.data(), nullptr, s);
    const std::int32_t irCount =
        RawWordExtraction::ExtractChannel(words, n, irPos, m_vIrInt.data(), m_vIrDouble.data(), s);
    m_nSamples = std::max(0, std::min(laserCount, irCount));
    // Samples are 24-bit values, so their magnitudes fit; a reduction the
    // compiler vectorises.
    const std::int32_t* ir = m_vIrInt.data();
    std::int32_t best = -1;
    for (std::int32_t i = 0; i < m_nSamples; ++i) best = std::max(best, ir[i] < 0 ? -ir[i] : ir[i]);
    m_nIrPeakMagnitude = best;
  }

  // Analog laser extrema and statistics.
  m_extrema.Search(m_vLaser.data(), m_nSamples, m_nPhases);

  // Timestamped laser crossings.
  m_crossings.Decode(words, n, m_nPhases, m_nLaserOffset, scan);

  // Direction: does the first timestamped crossing sit on the kind of
  // extremum the analog search started with?
  const bool near = m_crossings.Count() > 0 && m_extrema.NearKept(m_crossings[0], kDirectionTolerance);
  const bool firstIsMax = m_extrema.FirstIsMaximum();
  m_bDirection = near ? firstIsMax : !firstIsMax;

  // The points; too few make no interferogram.
  const std::int32_t points = Resample(values, xAxis, capacity);
  if (points < kMinPoints) {
    access.Commit(DATASTATE_REJECTED, static_cast<std::uint32_t>(points));
    return nullptr;
  }
  source.Unlock();

  // Peaks and DC offset (the mean of the 50 points that end 5 points
  // before the last: kMinPoints is enough for them).
  access.Commit(DATASTATE_VALID, static_cast<std::uint32_t>(points));
  m_igramPeaks = IgramStats{};
  igram->GetStats(&m_igramPeaks, true);

  // The scan's figures.
  {
    auto lock = LockValList(meta);
    if (MetaVals* m = lock ? meta : nullptr) {
      const LaserStats& l = m_extrema.Stats();
      m->SetStatusInt(MKEY_LAS_MAX_VAL, l.maxVal);
      m->SetStatusInt(MKEY_LAS_MAX_INDEX, l.maxIndex);
      m->SetStatusInt(MKEY_LAS_MIN_VAL, l.minVal);
      m->SetStatusInt(MKEY_LAS_MIN_INDEX, l.minIndex);
      m->SetStatusInt(MKEY_LAS_MAX_PEAKTOPEAK, l.maxPeakToPeak);
      m->SetStatusInt(MKEY_LAS_MAX_PEAKTOPEAK_INDEX, l.maxPeakToPeakIndex);
      m->SetStatusInt(MKEY_LAS_MIN_PEAKTOPEAK, l.minPeakToPeak);
      m->SetStatusInt(MKEY_LAS_MIN_PEAKTOPEAK_INDEX, l.minPeakToPeakIndex);
      m->SetStatusInt(MKEY_IR_PEAK_VAL, m_irStats.peakVal);
      m->SetStatusInt(MKEY_IR_PEAK_INDEX, m_irStats.peakIndex);
      m->SetStatusInt(MKEY_IR_MAX_VAL, m_irStats.maxVal);
      m->SetStatusInt(MKEY_IR_MAX_INDEX, m_irStats.maxIndex);
      m->SetStatusInt(MKEY_IR_MIN_VAL, m_irStats.minVal);
      m->SetStatusInt(MKEY_IR_MIN_INDEX, m_irStats.minIndex);
      m->SetStatusDouble(MKEY_IR_SHIFT_RATIO, m_irStats.shiftRatio);
      m->SetStatusDouble(MKEY_IGRAM_PEAK_VAL, m_igramPeaks.peakValue);
      m->SetStatusInt(MKEY_IGRAM_PEAK_INDEX, m_igramPeaks.peakIndex);
      m->SetStatusDouble(MKEY_IGRAM_POS_PEAK_VAL, m_igramPeaks.maxValue);
      m->SetStatusInt(MKEY_IGRAM_POS_PEAK_INDEX, m_igramPeaks.maxIndex);
      m->SetStatusDouble(MKEY_IGRAM_NEG_PEAK_VAL, m_igramPeaks.minValue);
      m->SetStatusInt(MKEY_IGRAM_NEG_PEAK_INDEX, m_igramPeaks.minIndex);
      m->SetStatusDouble(MKEY_IGRAM_DC_OFFSET, m_igramPeaks.dcOffset);
      m->SetStatusInt(MKEY_IGRAM_PTS_TO_RIGHT, m_igramPeaks.pointsToRight);
    }
  }

  // Centerburst supervision.
  if (status) *status = FILTER_STATUS_OK;
  CheckCenterburst(meta, status);
  return igram.release();
}

std::int32_t IgramCreator::Resample(double* values, double* xAxis, std::int32_t capacity) {
  m_nMargin = m_nDetector == kDetectorDtgs ? kMarginDtgs : kMarginOther;
  m_pResampler =
      GetResamplingFilter(m_nPhases, m_nDetector == kDetectorDtgs ? kFilterKindDtgs : kFilterKindOther);
  if (!m_pResampler) {
    TraceOut("Error: Could not find resampling filter\n");
    return 0;
  }
  const ResamplingFilterIf& filter = *m_pResampler;
  const std::int32_t s = m_nSamples;
  const std::int32_t* ir = m_vIrInt.data();

  // The centerburst: the first sample of the largest magnitude, which the
  // extraction found.
  const std::int32_t e = FirstMagnitude(ir, s, m_nIrPeakMagnitude);
  m_irStats = IrStats{};
  if (e == 0) return 0;

  const std::int64_t cb = static_cast<std::int64_t>(m_nPhases) * e + PeakInterpolation::Interp2(ir, s, e);
  const double r = m_crossings.Fraction(cb);
  m_irStats.shiftRatio = r;

  // One point per crossing interval, at fraction r of the interval.
  ResamplePositions::Params walk;
  walk.crossings = m_crossings.Entries();
  walk.crossingCount = m_crossings.Count();
  walk.ratio = r;
  walk.phases = m_nPhases;
  walk.margin = m_nMargin;
  walk.samples = s;
  // Samples whose taps x[n - centre] .. x[n - centre + taps - 1] all exist.
  walk.firstTapSample = filter.Centre();
  walk.lastTapSample = static_cast<std::int64_t>(s) - filter.Taps() + filter.Centre();
  std::int32_t* positions = m_vPositions.data();
  const ResamplePositions::Result placed =
      ResamplePositions::Place(walk, positions, xAxis, capacity, CpuFeatures::Fastest());
  const std::int32_t count = placed.count;
  const std::int64_t firstN = placed.firstN;
  const std::int64_t lastN = placed.lastN;
  if (count > 0 && filter.EvaluateBatch(m_vIrDouble.data(), static_cast<std::size_t>(s), positions,
                                        static_cast<std::size_t>(count), values) != 0)
    return 0;

  if (firstN >= 0 && lastN >= 0)
    MeasureIr(static_cast<std::int32_t>(firstN), static_cast<std::int32_t>(lastN));
  return count;
}

void IgramCreator::MeasureIr(std::int32_t first, std::int32_t last) {
  if (first < kIrSpanBefore || static_cast<std::int64_t>(last) + kIrSpanAfter >= m_nSamples) return;
  const std::int32_t* ir = m_vIrInt.data();
  IrStats& st = m_irStats;
  const std::int32_t lo = first - kIrSpanBefore;
  const std::int32_t hi = last + kIrSpanAfter;
  // Every sample counts for both: the first one is minimum and maximum so
  // far. The extremes first, then where each first occurs.
  std::int32_t maxVal = st.maxVal;
  std::int32_t minVal = st.minVal;
  if (lo <= hi) {
    std::int32_t spanMax = 0;
    std::int32_t spanMin = 0;
    Extremes24(ir + lo, hi - lo + 1, spanMax, spanMin);
    maxVal = std::max(maxVal, spanMax);
    minVal = std::min(minVal, spanMin);
  }
  if (maxVal > st.maxVal) {
    st.maxVal = maxVal;
    st.maxIndex = FirstOf(ir, lo, hi + 1, maxVal);
  }
  if (minVal < st.minVal) {
    st.minVal = minVal;
    st.minIndex = FirstOf(ir, lo, hi + 1, minVal);
  }
  if (Magnitude(st.maxVal) > Magnitude(st.minVal)) {
    st.peakVal = st.maxVal;
    st.peakIndex = st.maxIndex;
  } else {
    st.peakVal = st.minVal;
    st.peakIndex = st.minIndex;
  }
  if (st.peakVal > kIrPeakLimit) TraceOut("Error: IR Peak is too large\n");
}

void IgramCreator::CheckCenterburst(MetaVals* meta, std::int32_t* status) {
  std::int32_t type = 0;
  {
    auto lock = LockValList(meta);
    type = ReadInt(lock ? meta : nullptr, MKEY_HW_INSTR_TYPE);
  }
  m_monitor.Check(type, m_igramPeaks, m_extrema.Stats(), status);
}

VelCurve* IgramCreator::MakeVelCurve(std::int32_t mode) {
  DataRef<VelCurve> curve(VelCurveAllocator::Instance().Alloc(kVelCurveCapacity));
  if (!curve) {
    PrintOut("Error: Could not allocate VelCurve\n");
    return nullptr;
  }
  WriteAccess access(curve.get(), DATASTATE_UNCHANGED);
  if (!access.Held() || access.Data() == nullptr) {
    access.CommitKeepingSize(DATASTATE_UNCHANGED);
    curve.reset();
    PrintOut("Error: Could not get VelCurve pointer\n");
    return nullptr;
  }
  const std::int32_t room = static_cast<std::int32_t>(
      std::min<std::uint32_t>(curve->GetCapacity(), static_cast<std::uint32_t>(kVelCurveCapacity)));
  const std::int32_t n = m_crossings.Intervals(mode, access.Elements<std::int32_t>(), room);
  access.Commit(DATASTATE_VALID, static_cast<std::uint32_t>(n));
  return curve.release();
}

}  // namespace nalto
