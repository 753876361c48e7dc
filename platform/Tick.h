#pragma once
#include <cstdint>

#include "NaltoExport.h"

// Millisecond clocks of the system: a monotonic tick that wraps at 2^32 like
// the tick counts the instrument protocol and the link supervision compare,
// and a plain sleep.
NALTO_API std::uint32_t GetTickMs();
NALTO_API void SleepMs(std::uint32_t ms);
