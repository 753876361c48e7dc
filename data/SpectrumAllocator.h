#pragma once
#include "DataObjectAllocator.h"
#include <nalto/Spectrum.h>

namespace nalto {

// The process-wide pool of spectra, "SpectrumAllocator".
class SpectrumAllocator : public DataObjectAllocator<Spectrum> {
 public:
  static SpectrumAllocator& Instance();

 private:
  SpectrumAllocator();
};

}  // namespace nalto
