#pragma once
#include <cstdint>

#include <nalto/NaltoExport.h>

// What this build can compile, for every file with vector code (1 or 0):
// SSE2 intrinsics where the build's baseline includes SSE2, and functions
// marked __attribute__((target("avx2"))) (with <immintrin.h>) where the
// compiler can target AVX2 per function, which GCC and Clang do on x86.
// The processor's own answer comes at run time from the functions below.
#if defined(__SSE2__)
#define NALTO_HAS_SSE2 1
#else
#define NALTO_HAS_SSE2 0
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define NALTO_HAS_AVX2_TARGET 1
#else
#define NALTO_HAS_AVX2_TARGET 0
#endif

// Instruction sets a vector code path may be written for, narrowest first.
// Every path of a computation gives the same results; they differ in speed.
enum class VectorPath : std::int32_t {
  kPlain = 0,  // portable C++
  kSse2 = 1,   // the baseline of every x86-64
  kAvx2 = 2,   // 256-bit vectors, where the processor has them
};

// What the processor this process runs on offers beyond the build's
// baseline, for code that picks a vector path at run time. Each answer is
// found once per process; safe to call from any thread.
//
// The environment variable NALTO_VECTOR_PATH=plain|sse2|avx2 caps the paths
// used (to measure or compare the narrower ones, or to step around a
// processor fault); it never enables a path the processor lacks. Any other
// value is ignored.
namespace CpuFeatures {

// True when 256-bit AVX2 instructions may be used here: the processor has
// them, the system saves their registers and NALTO_VECTOR_PATH does not
// rule them out. Always false off x86 or with a compiler that cannot target
// AVX2 per function.
NALTO_API bool HasAvx2();

// True when this build and this processor can run `path`.
NALTO_API bool Supports(VectorPath path);

// The widest path this build and this processor can run.
NALTO_API VectorPath Fastest();

// "plain", "sse2" or "avx2".
NALTO_API const char* PathName(VectorPath path);

}  // namespace CpuFeatures
