/*
 * Passes cut-off 1/8 and radius 32/1 as numerator and denominator pairs.
 */
#include "ResamplingFilter_Classic64.h"

namespace nalto {

ResamplingFilter_Classic64::ResamplingFilter_Classic64() : PolyphaseKaiserFilter(1, 8, 32, 1) {}

}  // namespace nalto
