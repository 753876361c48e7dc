#include <nalto/CpuFeatures.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace CpuFeatures {

namespace {

// The widest path NALTO_VECTOR_PATH allows (all of them when it is unset or
// names no path).
VectorPath Cap() {
  static const VectorPath cap = [] {
    const char* v = std::getenv("NALTO_VECTOR_PATH");
    if (v == nullptr) return VectorPath::kAvx2;
    for (VectorPath p : {VectorPath::kPlain, VectorPath::kSse2}) {
      if (std::strcmp(v, PathName(p)) == 0) return p;
    }
    return VectorPath::kAvx2;
  }();
  return cap;
}

bool ProcessorHasAvx2() {
#if NALTO_HAS_AVX2_TARGET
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

}  // namespace

bool HasAvx2() { return Supports(VectorPath::kAvx2); }

bool Supports(VectorPath path) {
  if (static_cast<std::int32_t>(path) > static_cast<std::int32_t>(Cap())) return false;
  switch (path) {
    case VectorPath::kPlain:
      return true;
    case VectorPath::kSse2:
#if NALTO_HAS_SSE2
      return true;
#else
      return false;
#endif
    case VectorPath::kAvx2:
      return ProcessorHasAvx2();
  }
  return false;
}

VectorPath Fastest() {
  if (Supports(VectorPath::kAvx2)) return VectorPath::kAvx2;
  if (Supports(VectorPath::kSse2)) return VectorPath::kSse2;
  return VectorPath::kPlain;
}

const char* PathName(VectorPath path) {
  switch (path) {
    case VectorPath::kPlain:
      return "plain";
    case VectorPath::kSse2:
      return "sse2";
    case VectorPath::kAvx2:
      return "avx2";
  }
  return "plain";
}

}  // namespace CpuFeatures
