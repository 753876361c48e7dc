#pragma once
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace nalto {

// Adds the smallest and the largest value over the repetitions to a
// benchmark's aggregates ("min", "max"), beside the library's mean, median
// and deviation. On a machine shared with other work the best repetition
// shows what the code itself costs; the median what it costs there. Use as
// BENCHMARK(f)->Apply(MinMax).
inline void MinMax(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
     return *std::min_element(v.begin(), v.end());
   })->ComputeStatistics("max", [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
  });
}

}  // namespace nalto
