#pragma once
#include <cstdint>

#include <nalto/CpuFeatures.h>

namespace nalto {

// Searches of an array of doubles that interferogram statistics, the
// coadder's checks and its alignment make on every scan. Each gives what a
// loop over the points in order gives: a value that is not a number is never
// an extreme, the first of equal extremes wins (-0 and +0 being equal), and
// the result stays at its start when no point beats it. `path` picks the
// instructions; every path gives the same bits.
namespace ExtremeSearch {

struct Result {
  double minValue;        // DBL_MAX when no point is below DBL_MAX
  std::int64_t minIndex;  // -1 then
  double maxValue;        // -DBL_MAX when no point is above -DBL_MAX
  std::int64_t maxIndex;  // -1 then
};

// The first strict minimum and maximum of d[0 .. n-1] (n <= 0: none).
Result MinMax(const double* d, std::int64_t n, VectorPath path = CpuFeatures::Fastest());

// The maximum alone.
void Max(const double* d, std::int64_t n, double& maxValue, std::int64_t& maxIndex,
         VectorPath path = CpuFeatures::Fastest());

// The largest and the smallest of y[0 .. n-1]; both are left as they are
// when n <= 0.
void Range(const std::int32_t* y, std::int64_t n, std::int32_t& maxVal, std::int32_t& minVal,
           VectorPath path = CpuFeatures::Fastest());

// True when a value of d[0 .. n-1] is not a number.
bool HasNaN(const double* d, std::int64_t n, VectorPath path = CpuFeatures::Fastest());

}  // namespace ExtremeSearch

}  // namespace nalto
