#pragma once
#include "DataObjectAllocator.h"
#include "Spectrum.h"

// The process-wide pool of spectra, "SpectrumAllocator".
class SpectrumAllocator : public DataObjectAllocator<Spectrum> {
 public:
  static SpectrumAllocator& Instance();

 private:
  SpectrumAllocator();
};
