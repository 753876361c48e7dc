/*
 * Passes cut-off 15/64 and radius 64/3 as integer pairs.
 */
#include "ResamplingFilter_MCT44.h"

namespace nalto {

ResamplingFilter_MCT44::ResamplingFilter_MCT44() : PolyphaseKaiserFilter(15, 64, 64, 3) {}

}  // namespace nalto
