#pragma once

// What the processor this process runs on offers beyond the build's
// baseline, for code that picks a vector path at run time. Each answer is
// found once per process; safe to call from any thread.
namespace CpuFeatures {

// True when 256-bit AVX2 instructions can run here: the processor has them
// and the system saves their registers. Always false off x86.
bool HasAvx2();

}  // namespace CpuFeatures
