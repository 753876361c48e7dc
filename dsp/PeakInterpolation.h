#pragma once
#include <cstdint>

namespace nalto {

// Sub-sample position of an extremum from the sample at the extremum and its
// two neighbours, with L = |y[i] - y[i-1]| and R = |y[i] - y[i+1]|: the
// extremum lies towards the neighbour that differs less from y[i].
//
// Both work on any sample values (the products and sums are formed in double,
// so 24-bit samples cannot overflow) and read only y[i-1 .. i+1]. An extremum
// on the first or last sample, or outside y[0 .. count-1], has no neighbour
// on one side and gives 0; so does a flat top (L + R = 0).
namespace PeakInterpolation {

// Offset in 1/512 of a sample: u * (L*R / (L+R)^2 * 24.9 + 256) with
// u = (L - R) / (L + R), rounded half away from zero. Within [-263, 263].
std::int32_t Interp(const std::int32_t* y, std::int32_t count, std::int32_t i);

// Offset in 1/256 of a sample: u * 256 rounded half away from zero. Within
// [-256, 256].
std::int32_t Interp2(const std::int32_t* y, std::int32_t count, std::int32_t i);

}  // namespace PeakInterpolation

}  // namespace nalto
