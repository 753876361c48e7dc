#pragma once
#include <cstdint>
#include <map>
#include <string>

// CPU time (nanoseconds, from the scheduler's per-thread accounting) that
// each live thread of this process has run, summed by thread name. Task
// threads carry their task's name, so the difference of two readings shows
// where a stretch's CPU went. Empty where the system does not keep the
// figures.
std::map<std::string, std::int64_t> BenchThreadCpuByName();
