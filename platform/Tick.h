#pragma once
#include <cstdint>


namespace nalto {

// Millisecond clocks of the system: a monotonic tick that wraps at 2^32 like
// the tick counts the instrument protocol and the link supervision compare,
// and a plain sleep.
std::uint32_t GetTickMs();
void SleepMs(std::uint32_t ms);

}  // namespace nalto
