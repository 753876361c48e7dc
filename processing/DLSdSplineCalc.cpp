#include "DLSdSplineCalc.h"

#include <algorithm>
#include <new>

// On uniform spacing h the natural spline's second derivatives solve, for
// the interior points i = 1 .. c-2,
//   y2[i-1] + 4 y2[i] + y2[i+1] = 6 (y[i+1] - 2 y[i] + y[i-1]) / h^2
// with y2[0] = y2[c-1] = 0. Forward elimination divides row i by
// 4 - inv[i-1]; those factors depend only on c.
std::int32_t DLSdSplineCalc::Fit(const UniformGrid& grid, const double* values) {
  if (!values || !grid.IsUsable()) {
    m_bFitted = false;
    return -1;
  }
  const std::int32_t c = grid.count;
  if (c != m_nBuiltCount) {
    m_bFitted = false;
    m_nBuiltCount = 0;
    try {
      m_y.resize(static_cast<std::size_t>(c));
      m_y2.resize(static_cast<std::size_t>(c));
      m_inv.resize(static_cast<std::size_t>(c));
    } catch (const std::bad_alloc&) {
      m_y.clear();
      m_y2.clear();
      m_inv.clear();
      m_y.shrink_to_fit();
      m_y2.shrink_to_fit();
      m_inv.shrink_to_fit();
      return -1;
    }
    m_inv[0] = 0.0;
    for (std::int32_t i = 1; i < c - 1; ++i) m_inv[i] = 1.0 / (4.0 - m_inv[i - 1]);
    m_nBuiltCount = c;
    ++m_nBuilds;
  }
  m_grid = grid;
  std::copy(values, values + c, m_y.begin());

  const double h = grid.Spacing();
  const double scale = 6.0 / (h * h);
  // Forward pass: m_y2 holds the eliminated right-hand sides.
  m_y2[0] = 0.0;
  for (std::int32_t i = 1; i < c - 1; ++i) {
    const double rhs = scale * (m_y[i + 1] - 2.0 * m_y[i] + m_y[i - 1]);
    m_y2[i] = (rhs - m_y2[i - 1]) * m_inv[i];
  }
  m_y2[c - 1] = 0.0;
  for (std::int32_t i = c - 2; i >= 1; --i) m_y2[i] -= m_inv[i] * m_y2[i + 1];
  m_bFitted = true;
  return 0;
}

bool DLSdSplineCalc::Evaluate(double x, double* y) const {
  if (!m_bFitted || !y) return false;
  const double h = m_grid.Spacing();
  return EvaluateAt(x, h, h * h, y);
}

std::int32_t DLSdSplineCalc::EvaluateGrid(const UniformGrid& to, double* dst) const {
  if (!m_bFitted || !dst) return -1;
  // The spacings are formed once; every point sees the same values as it
  // would through Evaluate(to.X(i)).
  const double h = m_grid.Spacing();
  const double hh = h * h;
  const double step = to.Spacing();
  std::int32_t evaluated = 0;
  for (std::int32_t i = 0; i < to.count; ++i) {
    const double x = to.count >= 2 ? to.first + i * step : to.first;
    double y = 0.0;
    if (EvaluateAt(x, h, hh, &y)) {
      dst[i] = y;
      ++evaluated;
    } else {
      dst[i] = 0.0;
    }
  }
  return evaluated;
}

inline bool DLSdSplineCalc::EvaluateAt(double x, double h, double hh, double* y) const {
  std::int32_t k = 0;
  if (!m_grid.SourceInterval(x, h, &k)) return false;
  const double* v = m_y.data();
  if (k == m_grid.count - 1) {
    *y = v[k];
    return true;
  }
  const double* d2 = m_y2.data();
  const double xk1 = m_grid.first + h * (k + 1);
  const double a = (xk1 - x) / h;
  const double b = 1.0 - a;
  *y = a * v[k] + b * v[k + 1] + ((a * a * a - a) * d2[k] + (b * b * b - b) * d2[k + 1]) * hh / 6.0;
  return true;
}
