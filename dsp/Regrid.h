#pragma once
#include <cstdint>
#include <memory>

#include "DLSdSplineCalc.h"
#include "UniformGrid.h"

namespace nalto {

// Moving a spectrum from one uniform wavenumber axis onto another. Every
// target point is located on the source axis by UniformGrid::SourceInterval;
// a target point outside the source axis becomes 0. `src` and `dst` hold
// from.count and to.count values and must not overlap.

// Linear interpolation. 0 on success; -1 for a null buffer or an unusable
// source grid; -2 when the two counts differ. Nothing is written on failure.
std::int32_t LinearRegrid(const UniformGrid& from, const double* src, const UniformGrid& to, double* dst);

// Natural cubic spline interpolation with the caller's spline calculator,
// created here when null and kept by the caller between scans (refitted in
// place while the point count stays the same). 0 when at least one target
// point lay on the source axis; -1 otherwise (all written as 0), for a null
// buffer, an unusable source grid or when memory runs out; -2 when the two
// counts differ. Nothing is written on -2 or on a -1 for bad arguments.
std::int32_t SplineRegrid(std::unique_ptr<DLSdSplineCalc>& spline, const UniformGrid& from, const double* src,
                          const UniformGrid& to, double* dst);

// Standardization types of a single beam.
enum : std::int32_t {
  SBEAM_STD_NONE = 0,    // measured axis kept
  SBEAM_STD_LINEAR = 1,  // linear re-gridding onto the standard axis
  SBEAM_STD_SPLINE = 2,  // spline re-gridding onto the standard axis
};

// Delivers a single beam computed on the measured axis `from` into `dst`:
// re-gridded onto the standard axis `to` for types 1 and 2, otherwise (any
// other type, or when the re-gridding fails) copied unchanged, so that
// `dst` always receives the spectrum. Returns the type applied: 1 or 2 when
// `dst` is on the standard axis, 0 when it is on the measured axis; -1 (and
// nothing written) for a null buffer or different counts.
std::int32_t StandardizeSBeam(std::int32_t type, std::unique_ptr<DLSdSplineCalc>& spline,
                              const UniformGrid& from, const double* src, const UniformGrid& to, double* dst);

}  // namespace nalto
