#include "CpuFeatures.h"

namespace CpuFeatures {

bool HasAvx2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  // The compiler's check includes whether the system saves the 256-bit
  // registers; a local static keeps concurrent first calls safe.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

bool Supports(VectorPath path) {
  switch (path) {
    case VectorPath::kPlain:
      return true;
    case VectorPath::kSse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case VectorPath::kAvx2:
      return HasAvx2();
  }
  return false;
}

VectorPath Fastest() {
  if (Supports(VectorPath::kAvx2)) return VectorPath::kAvx2;
  if (Supports(VectorPath::kSse2)) return VectorPath::kSse2;
  return VectorPath::kPlain;
}

}  // namespace CpuFeatures
