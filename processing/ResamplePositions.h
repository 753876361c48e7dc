#pragma once
#include <cstdint>

#include <nalto/CpuFeatures.h>

namespace nalto {

// Where the points of an interferogram lie: one per crossing interval of the
// reference laser, at the fraction of the interval at which the IR
// centerburst lies between its own crossings.
namespace ResamplePositions {

// The walk over one scan's crossings.
struct Params {
  const std::int32_t* crossings = nullptr;  // fine units (crossingCount of them)
  std::int32_t crossingCount = 0;
  double ratio = 0.0;               // the centerburst's fraction of its interval
  std::int32_t phases = 512;        // fine units per IR sample: 512, else 480
  std::int32_t margin = 32;         // samples kept clear at both ends
  std::int32_t samples = 0;         // IR samples of the scan
  std::int64_t firstTapSample = 0;  // the filter's taps exist for samples
  std::int64_t lastTapSample = 0;   // firstTapSample .. lastTapSample
};

struct Result {
  std::int32_t count = 0;    // positions placed
  std::int64_t firstN = -1;  // sample of the first position past the margin, or -1
  std::int64_t lastN = -1;   // sample of the last position placed, or -1
};

// For crossing j (previous crossing p, 0 before the first) the position is
// t = p + trunc((c[j] - p) * ratio + 0.5) in fine units, its sample t / 512
// (phases 512) or t / 480. Positions before sample 0 or inside the leading
// margin are passed over; the walk ends at the first position beyond 32
// bits, inside the trailing margin or outside the filter's taps, or when
// `capacity` positions are placed. Each placed position goes to positions[]
// and, when xAxis is not null, t / phases (t * 2^-9 for 512) to xAxis[].
//
// Every path gives the same positions, axis values and result; `path` picks
// the instructions (a path the processor lacks runs the portable one).
Result Place(const Params& p, std::int32_t* positions, double* xAxis, std::int32_t capacity, VectorPath path);

}  // namespace ResamplePositions

}  // namespace nalto
