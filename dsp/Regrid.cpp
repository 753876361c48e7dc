/*
 * Re-grids a spectrum point by point, or passes it through on its own axis. StandardizeSBeam tries
 * the method its type selects and falls back to a plain copy when that reports failure. The spline
 * calculator belongs to the caller and outlives the call.
 */
#include "Regrid.h"

#include <algorithm>
#include <new>

namespace nalto {

std::int32_t LinearRegrid(const UniformGrid& from, const double* src, const UniformGrid& to, double* dst) {
  if (!src || !dst) return -1;
  if (from.count != to.count) return -2;
  if (!from.IsUsable()) return -1;
  const double f = from.Spacing();
  const double step = to.Spacing();  // to.count == from.count >= 2
  const std::int32_t last = from.count - 1;
  for (std::int32_t i = 0; i < to.count; ++i) {
    const double x = to.first + i * step;
    std::int32_t k = 0;
    if (!from.SourceInterval(x, f, &k)) {
      dst[i] = 0.0;
    } else if (k == last) {
      // The last point has no right neighbour, so src[k + 1] would read past the end.
      dst[i] = src[k];
    } else {
      const double xk = from.first + f * k;
      // With a descending axis both x - xk and f are negative, so the weight stays positive.
      // Example: xk 10, f 2, x 10.5, values 4 and 8 give 4 + 4 * 0.5 / 2 = 5.
      dst[i] = src[k] + (src[k + 1] - src[k]) * (x - xk) / f;
    }
  }
  return 0;
}

std::int32_t SplineRegrid(std::unique_ptr<DLSdSplineCalc>& spline, const UniformGrid& from, const double* src,
                          const UniformGrid& to, double* dst) {
  if (!src || !dst) return -1;
  if (from.count != to.count) return -2;
  if (!from.IsUsable()) return -1;
  if (!spline) {
    spline.reset(new (std::nothrow) DLSdSplineCalc());
    if (!spline) return -1;
  }
  return spline->FitGrid(from, src, to, dst) > 0 ? 0 : -1;
}

std::int32_t StandardizeSBeam(std::int32_t type, std::unique_ptr<DLSdSplineCalc>& spline,
                              const UniformGrid& from, const double* src, const UniformGrid& to,
                              double* dst) {
  if (!src || !dst || from.count != to.count || from.count < 0) return -1;
  if (type == SBEAM_STD_LINEAR && LinearRegrid(from, src, to, dst) == 0) return SBEAM_STD_LINEAR;
  if (type == SBEAM_STD_SPLINE && SplineRegrid(spline, from, src, to, dst) == 0) {
    return SBEAM_STD_SPLINE;
  }
  // Also replaces the zeros a failed spline may have left in dst.
  if (src != dst) std::copy(src, src + from.count, dst);
  return SBEAM_STD_NONE;
}

}  // namespace nalto
