#pragma once
#include <cstdint>

namespace nalto {

// The calling process's ID, and whether a process with a given ID still runs
// (a process of another user counts as running).
std::uint32_t CurrentProcessId();
bool ProcessRuns(std::uint32_t pid);

}  // namespace nalto
