/*
 * Reports which resampling kernels can run here and picks the best by trying AVX2, then SSE2, then
 * plain. SSE2 is settled at compile time, while AVX2 needs both build support and the processor's.
 */
#include "ResamplingKernels.h"

#include "CpuFeatures.h"

bool ResamplingKernelSupported(ResamplingKernel kernel) {
  switch (kernel) {
    case ResamplingKernel::kPlain:
      return true;
    case ResamplingKernel::kSse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case ResamplingKernel::kAvx2:
#if defined(NALTO_RESAMPLING_HAS_AVX2)
      return CpuFeatures::HasAvx2();
#else
      return false;
#endif
  }
  return false;
}

ResamplingKernel FastestResamplingKernel() {
  if (ResamplingKernelSupported(ResamplingKernel::kAvx2)) return ResamplingKernel::kAvx2;
  if (ResamplingKernelSupported(ResamplingKernel::kSse2)) return ResamplingKernel::kSse2;
  return ResamplingKernel::kPlain;
}
