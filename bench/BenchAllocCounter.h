#pragma once
#include <cstdint>

namespace nalto {

// Counts the heap allocations (every form of operator new) of the whole
// benchmark program, on every thread. The replaced operators are in
// BenchAllocCounter.cpp. A figure is the difference of two readings taken
// around a measured stretch while nothing but the code under measurement
// runs.
namespace BenchAllocCounter {

// Allocations made by all threads since the program started.
std::uint64_t Total();
// Allocations made by the calling thread since it started.
std::uint64_t OnThisThread();
// False when operator new of this program is not the counting one.
bool Works();

}  // namespace BenchAllocCounter

}  // namespace nalto
