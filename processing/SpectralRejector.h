#pragma once
#include <cstdint>

#include "Filter.h"

namespace nalto {

// The check point for single spectra (node 8 of the chain). Every spectrum
// is accepted: a Spectrum source is answered with status 0 and no result,
// anything else with FILTER_STATUS_FAILED.
class SpectralRejector : public Filter {
 public:
  SpectralRejector();
  ~SpectralRejector() override;

  std::int32_t GetFilterKind() override;
  // Type checked (Spectrum).
  std::uint32_t GetProducedType();
  std::int32_t NewConversion(DFilterMsg* msg) override;
};

}  // namespace nalto
