#pragma once
#include <cstdint>
#include <vector>

#include <nalto/CpuFeatures.h>
#include "UniformGrid.h"

namespace nalto {

// Four target points of a grid evaluation, as far as they depend on the two
// grids alone: their intervals (kmin the lowest of those on the grid, -1
// for none), the weights a, b, a^3 - a and b^3 - b, and which lanes lie on
// the fitted grid (valid) or at its last point (atLast), one bit per lane.
struct alignas(32) SplineLanes {
  double a[4];
  double b[4];
  double wa[4];
  double wb[4];
  std::int32_t k[4];
  std::int32_t kmin;
  std::int32_t valid;
  std::int32_t atLast;
};

// Natural cubic spline (second derivative 0 at both ends) through values on
// a uniform grid. A single-beam filter keeps one between scans: the
// elimination factors of the spline's equations depend only on the point
// count, so they are computed again only when the count changes; a new set
// of values or a new range on the same count is fitted in place without
// touching the heap.
class DLSdSplineCalc {
 public:
  DLSdSplineCalc() = default;

  // Fits the spline through values[0 .. grid.count-1] (copied). 0 on
  // success; -1 for a null buffer, a grid that is not usable or when
  // memory runs out (the spline is then empty).
  std::int32_t Fit(const UniformGrid& grid, const double* values);

  // y at x. False (y untouched) when x lies outside the fitted grid or
  // nothing is fitted. At the last point the value is that point's value.
  bool Evaluate(double x, double* y) const;

  // Evaluates at every point of `to` into dst[0 .. to.count-1] (a point
  // outside the fitted grid becomes 0), exactly as Evaluate would point by
  // point. Returns how many points lay on the fitted grid; -1 (nothing
  // written) when nothing is fitted or dst is null. `simd` is the
  // instruction set to use, by default the widest this processor runs; a
  // set the processor or compiler lacks falls back to the next narrower
  // one. Every path gives the same bits.
  std::int32_t EvaluateGrid(const UniformGrid& to, double* dst,
                            VectorPath simd = CpuFeatures::Fastest()) const;

  // Fit followed by EvaluateGrid in one, with the same results and the same
  // spline afterwards; the evaluation overlaps the last part of the fit.
  // -1 when the fit fails (nothing written); otherwise EvaluateGrid's
  // answer.
  std::int32_t FitGrid(const UniformGrid& from, const double* values, const UniformGrid& to, double* dst,
                       VectorPath simd = CpuFeatures::Fastest());

  bool IsFitted() const { return m_bFitted; }
  // How many times the count-dependent factors were computed.
  std::uint32_t Builds() const { return m_nBuilds; }

 private:
  // Fit up to the back substitution (the spline is not fitted yet).
  std::int32_t FitForward(const UniformGrid& grid, const double* values);
  // Continues the back substitution until the second derivatives from
  // point max(k, 1) on are final.
  void SolveDown(std::int32_t k);
  // Makes m_lanes hold the lanes for m_grid and `to` (kept from the last
  // call when both grids are the same); false when memory runs out.
  bool PrepareLanes(const UniformGrid& to);
  // Evaluate with h = m_grid.Spacing() and hh = h * h already formed.
  bool EvaluateAt(double x, double h, double hh, double* y) const;
  // EvaluateGrid by GridWalk on a walkable fitted grid whose spacing is
  // positive (Ascending) or negative.
  template <bool Ascending>
  std::int32_t EvaluateWalk(const UniformGrid& to, double* dst, VectorPath simd) const;

  UniformGrid m_grid;
  bool m_bFitted = false;
  std::uint32_t m_nBuilds = 0;
  std::int32_t m_nBuiltCount = 0;
  std::vector<double> m_y;    // values
  std::vector<double> m_y2;   // second derivatives
  std::vector<double> m_inv;  // elimination factors of the (1 4 1) system
  // FitGrid's grid-only work, kept for the last pair of grids: a single
  // beam filter re-grids every scan between the same two axes.
  std::vector<SplineLanes> m_lanes;
  UniformGrid m_lanesFrom;
  UniformGrid m_lanesTo;
  bool m_lanesReady = false;
  std::int32_t m_lanesEvaluated = 0;
  std::int32_t m_solvedFrom = 0;  // back substitution: y2 final from here on
  double m_solveNext = 0.0;       // and the last value it produced
};

}  // namespace nalto
