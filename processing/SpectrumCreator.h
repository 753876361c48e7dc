#pragma once
#include <cstdint>

#include <nalto/CpuFeatures.h>

#include "Filter.h"

class SBeam;
class Spectrum;

namespace nalto {

// Spectrum types made by CreateSpectrum.
constexpr std::int32_t SPECTRUM_TYPE_ABSORBANCE = 1;     // -log10(S/B)
constexpr std::int32_t SPECTRUM_TYPE_TRANSMITTANCE = 2;  // 100 * S/B (3 gives the same)

// Ratios a sample single beam against the background single beam that the
// data manager supplies as the node's reference object (nodes 7 and 12 of
// the chain); also used directly for spectra on demand.
class SpectrumCreator : public Filter {
 public:
  SpectrumCreator();
  ~SpectrumCreator() override;

  std::int32_t GetFilterKind() override;
  // Type of the result (Spectrum).
  std::uint32_t GetProducedType();
  // Needs an SBeam source and a single-beam reference (the background);
  // replies 0 with the absorbance spectrum, else FILTER_STATUS_FAILED
  // without a result.
  std::int32_t NewConversion(DFilterMsg* msg) override;

  // A new Spectrum (one reference, owned by the caller) of `sample` against
  // `background`, or null. Both must have the same number of points and the
  // same x range; different resolutions are reported and accepted. Per
  // point, with S the sample's and B the background's value:
  //  - type 1, absorbance: -log10(S/B) with S/B clamped to 1e-5 .. 1e5
  //    (so 5 .. -5); 5 where B is exactly 0;
  //  - types 2 and 3, transmittance in percent: 100 * S/B, never below
  //    1e-5, and 1e-5 where B or S is below 1e-5;
  //  - any other type: 0.
  // The spectrum has the background's x range, the sample's resolution and
  // the type as its kind. Uses no state of the filter: callable from any
  // thread while the filter's task runs.
  Spectrum* CreateSpectrum(SBeam* background, SBeam* sample, std::int32_t type);

  // The value of one point by the rules above.
  static double SpectrumValue(double sample, double background, std::int32_t type);
  // SpectrumValue(sample[i], background[i], type) into y[i], i < n; y
  // must not overlap the inputs. `path` picks the instructions; every path
  // gives the same bits.
  static void FillSpectrum(const double* sample, const double* background, std::uint32_t n, std::int32_t type,
                           double* y, VectorPath path = CpuFeatures::Fastest());
};

}  // namespace nalto
