#pragma once
#include "PolyphaseKaiserFilter.h"

namespace nalto {

// 480 phases, 86 taps centred on tap 42, cut-off 2fc = 15/128 per IR sample,
// Kaiser window of radius 128/3 samples.
class ResamplingFilter_DTGS86 final : public PolyphaseKaiserFilter<480, 86, 42> {
 public:
  ResamplingFilter_DTGS86();
};

}  // namespace nalto
