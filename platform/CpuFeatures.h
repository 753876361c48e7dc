#pragma once
#include <cstdint>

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
namespace CpuFeatures {

// True when 256-bit AVX2 instructions can run here: the processor has them
// and the system saves their registers. Always false off x86 or with a
// compiler that cannot target AVX2 per function.
bool HasAvx2();

// True when this build and this processor can run `path`.
bool Supports(VectorPath path);

// The widest path this build and this processor can run.
VectorPath Fastest();

}  // namespace CpuFeatures
