#pragma once
#include <cstdint>

namespace nalto {

// Millisecond clocks of the system: a monotonic tick that wraps at 2^32 like
// the tick counts the instrument protocol and the link supervision compare,
// and a plain sleep.
std::uint32_t GetTickMs();
void SleepMs(std::uint32_t ms);
// CPU time the calling thread has used, in nanoseconds.
std::uint64_t ThreadCpuNs();
// Time the calling thread has spent ready to run but waiting for a CPU, in
// nanoseconds, by the scheduler's accounting (0 where it keeps none).
std::uint64_t ThreadCpuWaitNs();

}  // namespace nalto
