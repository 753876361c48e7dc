/*
 * Passes cut-off 15/128 and radius 128/3 as integer pairs.
 */
#include "ResamplingFilter_DTGS86.h"

namespace nalto {

ResamplingFilter_DTGS86::ResamplingFilter_DTGS86() : PolyphaseKaiserFilter(15, 128, 128, 3) {}

}  // namespace nalto
