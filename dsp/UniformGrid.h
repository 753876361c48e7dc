#pragma once
#include <cmath>
#include <cstdint>

namespace nalto {

// A uniformly spaced axis: `count` points from `first` to `last` (either
// direction). Spectra are re-gridded between two such axes.
struct UniformGrid {
  double first = 0.0;
  double last = 0.0;
  std::int32_t count = 0;

  // A grid that points can be located on: at least two points, finite ends
  // that differ.
  bool IsUsable() const { return count >= 2 && std::isfinite(first) && std::isfinite(last) && first != last; }
  // Spacing between neighbours; 0 for fewer than two points.
  double Spacing() const { return count >= 2 ? (last - first) / (count - 1) : 0.0; }
  // Position of point i (a one-point grid sits at `first`).
  double X(std::int32_t i) const { return count >= 2 ? first + i * Spacing() : first; }

  // The source interval of x: the index k with x between point k and point
  // k+1 (k = count-1 means the last point itself). The nearest point is
  // found first and then moved by one where x lies on its other side.
  // False when x lies outside the grid. Requires IsUsable().
  bool SourceInterval(double x, std::int32_t* k) const { return SourceInterval(x, Spacing(), k); }
  // The same with the spacing already at hand (f must be Spacing()), for
  // loops that locate many points on one grid.
  bool SourceInterval(double x, double f, std::int32_t* k) const {
    const double t = (x - first) / f + 0.5;
    if (!(t > -1.0 && t < static_cast<double>(count))) return false;  // also NaN
    std::int32_t idx = static_cast<std::int32_t>(t);                  // truncates toward zero
    const double xk = first + f * idx;
    if (f > 0.0 ? x < xk : x > xk) {
      --idx;
    } else if (f > 0.0 ? x >= xk + f : x <= xk + f) {
      ++idx;
    }
    if (idx < 0 || idx > count - 1) return false;
    *k = idx;
    return true;
  }

  // Whether GridWalk may locate points on this grid: usable, and the
  // magnitudes of its ends no more than 2^40 spacings, so that the
  // rounding inside SourceInterval stays far below one spacing.
  bool IsWalkable() const {
    const double f = Spacing();
    return IsUsable() && std::isfinite(f) && std::fabs(first) + std::fabs(last) <= std::fabs(f) * 0x1p40;
  }
};

// Locates a run of points on a walkable grid whose spacing is positive
// (Ascending) or negative, without the division and the search of
// SourceInterval: the interval found for the previous point moves by
// comparisons only, which costs next to nothing when the points run
// monotonically over the grid. Its answer is SourceInterval's answer:
// the walk keeps x between the same grid positions first + f * k that
// SourceInterval compares with, on a grid conditioned so that
// SourceInterval's first guess is k or k + 1. It declines (Locate returns
// false, the caller asks SourceInterval) for points outside
// [point 0, point count-1) and for the rare point within rounding of the
// next grid point, where SourceInterval's answer hangs on that first guess.
template <bool Ascending>
class GridWalk {
 public:
  // grid must be walkable with the spacing's sign matching Ascending.
  explicit GridWalk(const UniformGrid& grid)
      : m_first(grid.first),
        m_f(grid.Spacing()),
        m_lo(At(0)),
        m_hi(At(grid.count - 1)),
        m_bk(m_lo),
        m_bk1(At(1)),
        m_bkf(m_lo + m_f) {}

  // The interval k (0 .. count-2) of x, as SourceInterval gives it; false
  // when the caller must ask SourceInterval.
  bool Locate(double x, std::int32_t* k) {
    if (Before(x, m_lo) || !Before(x, m_hi)) return false;  // also NaN
    if (!Before(x, m_bk1)) {
      // Ends at count-2 at the latest: x lies before point count-1.
      do {
        ++m_k;
      } while (!Before(x, At(m_k + 1)));
      Move();
    } else if (Before(x, m_bk)) {
      // Ends at 0 at the latest: x does not lie before point 0.
      do {
        --m_k;
      } while (Before(x, At(m_k)));
      Move();
    }
    if (!Before(x, m_bkf)) return false;
    *k = m_k;
    return true;
  }

  // Position of point k+1 of the interval Locate last returned, formed as
  // first + f * (k + 1).
  double Next() const { return m_bk1; }
  // Position of point k, formed as first + f * k.
  double Here() const { return m_bk; }

 private:
  static bool Before(double a, double b) { return Ascending ? a < b : a > b; }
  double At(std::int32_t j) const { return m_first + m_f * j; }
  void Move() {
    m_bk = At(m_k);
    m_bk1 = At(m_k + 1);
    m_bkf = m_bk + m_f;
  }

  double m_first;
  double m_f;
  double m_lo;  // point 0
  double m_hi;  // point count-1
  std::int32_t m_k = 0;
  double m_bk;   // point k
  double m_bk1;  // point k+1
  double m_bkf;  // point k plus one spacing, SourceInterval's upper bound
};

}  // namespace nalto
