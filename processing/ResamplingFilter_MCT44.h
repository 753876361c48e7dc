#pragma once
#include "PolyphaseKaiserFilter.h"

namespace nalto {

// 480 phases, 44 taps centred on tap 21, cut-off 2fc = 15/64 per IR sample,
// Kaiser window of radius 64/3 samples.
class ResamplingFilter_MCT44 final : public PolyphaseKaiserFilter<480, 44, 21> {
 public:
  ResamplingFilter_MCT44();
};

}  // namespace nalto
