#include "ResamplingFilter_DTGS86.h"

ResamplingFilter_DTGS86::ResamplingFilter_DTGS86() : PolyphaseKaiserFilter(15, 128, 128, 3) {}
