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

}  // namespace CpuFeatures
