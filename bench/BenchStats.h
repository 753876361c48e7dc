#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nalto {

// Order statistics of a set of samples (nanoseconds or any unit).
struct BenchPercentiles {
  double median = 0.0;
  double p99 = 0.0;
  double max = 0.0;
  double mean = 0.0;
};

// Median, 99th percentile (nearest rank), maximum and mean; zeros for no
// samples. The samples are sorted in place.
inline BenchPercentiles ComputePercentiles(std::vector<double>& v) {
  BenchPercentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  p.median = n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  std::size_t rank = (99 * n + 99) / 100;  // ceil(0.99 n)
  if (rank < 1) rank = 1;
  p.p99 = v[rank - 1];
  p.max = v.back();
  double sum = 0.0;
  for (double x : v) sum += x;
  p.mean = sum / static_cast<double>(n);
  return p;
}

}  // namespace nalto
