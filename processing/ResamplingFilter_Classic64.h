#pragma once
#include "PolyphaseKaiserFilter.h"

namespace nalto {

// 512 phases, 64 taps centred on tap 31, cut-off 2fc = 1/8 per IR sample,
// Kaiser window of radius 32 samples.
class ResamplingFilter_Classic64 final : public PolyphaseKaiserFilter<512, 64, 31> {
 public:
  ResamplingFilter_Classic64();
};

}  // namespace nalto
