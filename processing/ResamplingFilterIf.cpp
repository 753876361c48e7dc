/*
 * Holds what the filters share, rounding and the bounds test, both built on the virtual methods,
 * and picks the one instance to use for a phase count and kind.
 */
#include "ResamplingFilterIf.h"

#include <cmath>
#include <limits>

#include "ResamplingFilter_Classic64.h"
#include "ResamplingFilter_DTGS86.h"
#include "ResamplingFilter_MCT44.h"

namespace nalto {

// The limits are tested before the cast because converting NaN or an out-of-range double to an
// integer is undefined. -2.5 becomes trunc(-3.0) = -3.
std::int32_t ResamplingFilterIf::EvaluateRounded(const double* x, std::int32_t t) const {
  const double v = Evaluate(x, t);
  if (std::isnan(v)) return 0;
  const double r = v >= 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// With 480 phases, 44 taps and centre 21, t = 10080 gives n = 21, so the taps start at x[0] and
// xCount must be at least 44.
bool ResamplingFilterIf::Covers(std::int32_t t, std::size_t xCount) const {
  if (t < 0) return false;
  const std::int32_t n = t / Phases();
  if (n < Centre()) return false;
  return static_cast<std::size_t>(n - Centre()) + static_cast<std::size_t>(Taps()) <= xCount;
}

// The filters are never destroyed: the interferogram filter's thread may
// still resample while the process exits.
const ResamplingFilterIf* GetResamplingFilter(std::int32_t phases, std::int32_t kind) {
  if (phases == 512) {
    static const auto* classic = new ResamplingFilter_Classic64;
    return classic;
  }
  if (kind == 1) {
    static const auto* dtgs = new ResamplingFilter_DTGS86;
    return dtgs;
  }
  static const auto* mct = new ResamplingFilter_MCT44;
  return mct;
}

}  // namespace nalto
