#include "SpectrumCreator.h"

#include <cmath>
#include <functional>

#if NALTO_HAS_AVX2_TARGET
#include <immintrin.h>
#endif

#include "DataRef.h"
#include <nalto/DataTypes.h>
#include <nalto/SBeam.h>
#include <nalto/Spectrum.h>
#include "ReadAccess.h"
#include "DataAllocators.h"
#include "TraceOut.h"
#include "WriteAccess.h"

namespace nalto {

namespace {

constexpr double kRatioMin = 0.00001;
constexpr double kRatioMax = 100000.0;
constexpr double kAbsorbanceAtZeroBackground = 5.0;
constexpr double kTransmittanceFloor = 0.00001;

// -log10(r); +0 rather than -0 for a ratio of 1.
inline double NegLog10(double r) { return 0.0 - std::log10(r); }

// Absorbance of a point with background b whose quotient S/B is r:
// kAbsorbanceAtZeroBackground where b is exactly 0, else -log10 of r
// clamped to kRatioMin .. kRatioMax. atMin and atMax are NegLog10 of the
// two limits, taken once by the caller (the same library call on the same
// operand gives the same value).
inline double Absorbance(double b, double r, double atMin, double atMax) {
  if (b == 0.0) return kAbsorbanceAtZeroBackground;
  return r < kRatioMin ? atMin : (r > kRatioMax ? atMax : NegLog10(r));
}

// Transmittance in percent of sample value v against background value b.
inline double Transmittance(double v, double b) {
  if (b < kTransmittanceFloor || v < kTransmittanceFloor) return kTransmittanceFloor;
  const double t = 100.0 * v / b;
  return t < kTransmittanceFloor ? kTransmittanceFloor : t;
}

#if NALTO_HAS_AVX2_TARGET
// Indices 0 .. 3 of the set bits of a 4-bit mask, in order.
struct SetBitTable {
  std::uint32_t at[16][4];
};
constexpr SetBitTable MakeSetBitTable() {
  SetBitTable t{};
  for (int m = 0; m < 16; ++m) {
    int k = 0;
    for (int b = 0; b < 4; ++b)
      if ((m >> b) & 1) t.at[m][k++] = static_cast<std::uint32_t>(b);
  }
  return t;
}
constexpr SetBitTable kSetBits = MakeSetBitTable();

// Absorbance of s against b, point for point Absorbance's rules on the
// quotient s[i] / b[i], in blocks: the quotients and the rule of each point
// four at a time, the points that take a clamp or the zero-background
// value stored at once and the others listed; then the library logarithm
// of each listed quotient, in a loop that does nothing else.
__attribute__((target("avx2"))) void AbsorbanceAvx2(const double* s, const double* b, std::uint32_t n,
                                                    double atMin, double atMax, double* y) {
  constexpr std::uint32_t kBlock = 256;
  std::uint32_t listed[kBlock + 4];
  const __m256d zero = _mm256_setzero_pd();
  const __m256d lowLimit = _mm256_set1_pd(kRatioMin);
  const __m256d highLimit = _mm256_set1_pd(kRatioMax);
  const __m256d vMin = _mm256_set1_pd(atMin);
  const __m256d vMax = _mm256_set1_pd(atMax);
  const __m256d vZero = _mm256_set1_pd(kAbsorbanceAtZeroBackground);
  for (std::uint32_t from = 0; from < n; from += kBlock) {
    const std::uint32_t to = n - from < kBlock ? n : from + kBlock;
    std::int32_t count = 0;
    std::uint32_t i = from;
    for (; i + 4 <= to; i += 4) {
      const __m256d bv = _mm256_loadu_pd(b + i);
      const __m256d r = _mm256_div_pd(_mm256_loadu_pd(s + i), bv);
      const __m256d atZero = _mm256_cmp_pd(bv, zero, _CMP_EQ_OQ);
      const __m256d below = _mm256_cmp_pd(r, lowLimit, _CMP_LT_OQ);
      const __m256d above = _mm256_cmp_pd(r, highLimit, _CMP_GT_OQ);
      // Absorbance's order: a zero background first, then the limits.
      __m256d v = _mm256_blendv_pd(r, vMax, above);
      v = _mm256_blendv_pd(v, vMin, below);
      v = _mm256_blendv_pd(v, vZero, atZero);
      _mm256_storeu_pd(y + i, v);
      const int fixed = _mm256_movemask_pd(_mm256_or_pd(atZero, _mm256_or_pd(below, above)));
      const int open = ~fixed & 0xF;
      const __m128i at = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kSetBits.at[open])),
                                       _mm_set1_epi32(static_cast<int>(i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(listed + count), at);
      count += __builtin_popcount(static_cast<unsigned>(open));
    }
    for (; i < to; ++i) {
      const double r = s[i] / b[i];
      if (b[i] == 0.0 || r < kRatioMin || r > kRatioMax) {
        y[i] = Absorbance(b[i], r, atMin, atMax);
      } else {
        y[i] = r;
        listed[count++] = i;
      }
    }
    for (std::int32_t k = 0; k < count; ++k) y[listed[k]] = NegLog10(y[listed[k]]);
  }
}
#endif

}  // namespace

SpectrumCreator::SpectrumCreator() : Filter("SpectrumCreator") { StartFilter(); }

SpectrumCreator::~SpectrumCreator() { StopFilter(); }

std::int32_t SpectrumCreator::GetFilterKind() { return FILTER_KIND_CREATOR; }

std::uint32_t SpectrumCreator::GetProducedType() { return DATATYPE_SPECTRUM; }

std::int32_t SpectrumCreator::NewConversion(DFilterMsg* msg) {
  if (!msg) {
    TraceOut("SpectrumCreator: Bad pointer\n");
    return -1;
  }
  GenericData* source = msg->GetSource();
  GenericData* reference = msg->GetReference();
  Spectrum* result = nullptr;
  if (!source) {
    TraceOut("SpectrumCreator: Bad pointer\n");
  } else if (source->GetType() != DATATYPE_SBEAM) {
    TraceOut("SpectrumCreator: Bad data type (source)\n");
  } else if (!reference) {
    TraceOut("SpectrumCreator: No background\n");
  } else if (reference->GetType() != DATATYPE_SBEAM && reference->GetType() != DATATYPE_MINISBEAM) {
    TraceOut("SpectrumCreator: Bad data type (background)\n");
  } else {
    result =
        CreateSpectrum(static_cast<SBeam*>(reference), static_cast<SBeam*>(source), SPECTRUM_TYPE_ABSORBANCE);
    if (!result) TraceOut("SpectrumCreator: Error in conversion\n");
  }
  return Reply(msg, FILTER_MSG_DONE, result ? FILTER_STATUS_OK : FILTER_STATUS_FAILED, result);
}

double SpectrumCreator::SpectrumValue(double sample, double background, std::int32_t type) {
  switch (type) {
    case SPECTRUM_TYPE_ABSORBANCE:
      return Absorbance(background, sample / background, NegLog10(kRatioMin), NegLog10(kRatioMax));
    case 2:
    case 3:
      return Transmittance(sample, background);
    default:
      return 0.0;
  }
}

void SpectrumCreator::FillSpectrum(const double* sample, const double* background, std::uint32_t n,
                                   std::int32_t type, double* y, [[maybe_unused]] VectorPath path) {
  // SpectrumValue point by point, with the choice of type made once and
  // the logarithms of the two clamp limits taken once.
  switch (type) {
    case SPECTRUM_TYPE_ABSORBANCE: {
      // The quotients first, in a loop of their own: next to the library
      // call each one would wait for its division.
      const double atMin = NegLog10(kRatioMin);
      const double atMax = NegLog10(kRatioMax);
#if NALTO_HAS_AVX2_TARGET
      if (path == VectorPath::kAvx2 && CpuFeatures::Supports(VectorPath::kAvx2)) {
        AbsorbanceAvx2(sample, background, n, atMin, atMax, y);
        return;
      }
#endif
      for (std::uint32_t i = 0; i < n; ++i) y[i] = sample[i] / background[i];
      for (std::uint32_t i = 0; i < n; ++i) y[i] = Absorbance(background[i], y[i], atMin, atMax);
      return;
    }
    case 2:
    case 3:
      for (std::uint32_t i = 0; i < n; ++i) y[i] = Transmittance(sample[i], background[i]);
      return;
    default:
      for (std::uint32_t i = 0; i < n; ++i) y[i] = 0.0;
      return;
  }
}

Spectrum* SpectrumCreator::CreateSpectrum(SBeam* background, SBeam* sample, std::int32_t type) {
  if (!background) {
    TraceOut("Error: CreateSpectrum(): pSBeamBk == 0\n");
    return nullptr;
  }
  if (!sample) {
    TraceOut("Error: CreateSpectrum(): pSBeamSample == 0\n");
    return nullptr;
  }

  // Both inputs are locked for the whole computation. They are taken in
  // one fixed (address) order whoever the caller is, so that two threads
  // ratioing the same pair the other way round cannot deadlock.
  const bool bkFirst = std::less<SBeam*>()(background, sample) || background == sample;
  SBeam* first = bkFirst ? background : sample;
  SBeam* second = bkFirst ? sample : background;
  // Every path out gives back what is still held in the reverse order: the
  // result's write access and reference, then the second and first input.
  ReadAccess firstAccess(first);
  if (!firstAccess.Held()) {
    TraceOut(bkFirst ? "CreateSpectrum(): Could not get SBeamBk buf\n"
                     : "CreateSpectrum(): Could not get SBeamSample buf -- done w/SBeamBk\n");
    return nullptr;
  }
  ReadAccess secondAccess(second);
  if (!secondAccess.Held()) {
    TraceOut(bkFirst ? "CreateSpectrum(): Could not get SBeamSample buf -- done w/SBeamBk\n"
                     : "CreateSpectrum(): Could not get SBeamBk buf\n");
    return nullptr;
  }
  const double* bk = (bkFirst ? firstAccess : secondAccess).Elements<double>();
  const double* s = (bkFirst ? secondAccess : firstAccess).Elements<double>();

  const std::uint32_t n = background->GetSize();
  const std::uint32_t ns = sample->GetSize();
  if (n != ns) {
    TraceOut("Error: SpectrumCreator: Background and Sample have different sizes (%u != %u)\n", n, ns);
    return nullptr;
  }
  double bkFirstX = 0.0, bkLastX = 0.0, sFirstX = 0.0, sLastX = 0.0;
  background->GetXRange(&bkFirstX, &bkLastX);
  sample->GetXRange(&sFirstX, &sLastX);
  if (bkFirstX != sFirstX || bkLastX != sLastX) {
    PrintOut("Error: SpectrumCreator: Background and Sample have a different ranges\n");
    return nullptr;
  }
  const std::int32_t bkRes = background->GetResolution();
  const std::int32_t sRes = sample->GetResolution();
  if (bkRes != sRes) {
    PrintOut("Error: SpectrumCreator: Background and Sample have different resolutions (%d != %d)\n", bkRes,
             sRes);
  }
  if (n > 0 && (!bk || !s)) return nullptr;

  DataRef<Spectrum> spectrum(SpectrumAllocator::Instance().Alloc(static_cast<std::int32_t>(n)));
  WriteAccess access(spectrum.get(), DATASTATE_NEW);
  if (!access.Held() || (n > 0 && !access.Data())) {
    TraceOut("Error: CreateSpectrum(): Could not get Spectrum buf\n");
    return nullptr;
  }
  double* y = access.Elements<double>();
  FillSpectrum(s, bk, n, type, y);

  spectrum->SetXRange(bkFirstX, bkLastX);
  spectrum->SetResolution(sRes);
  spectrum->SetSpectrumKind(type);
  secondAccess.Unlock();
  firstAccess.Unlock();
  access.Commit(DATASTATE_VALID, n);
  return spectrum.release();
}

}  // namespace nalto
