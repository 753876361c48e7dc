#pragma once
#include <cstdint>
#include <vector>

#include "UniformGrid.h"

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

  const UniformGrid& Grid() const { return m_grid; }
  bool IsFitted() const { return m_bFitted; }
  // How many times the count-dependent factors were computed.
  std::uint32_t Builds() const { return m_nBuilds; }

 private:
  UniformGrid m_grid;
  bool m_bFitted = false;
  std::uint32_t m_nBuilds = 0;
  std::int32_t m_nBuiltCount = 0;
  std::vector<double> m_y;    // values
  std::vector<double> m_y2;   // second derivatives
  std::vector<double> m_inv;  // elimination factors of the (1 4 1) system
};
