#pragma once
#include <cstdint>

namespace nalto {

// Design of the polyphase Kaiser-windowed low-pass filters used to resample
// the IR channel at the laser crossings.
//
// Coefficient of tap k (0 <= k < taps) for phase p (0 <= p < phases) is
// h(tau) with tau = k - centre - p/phases and
//   h(tau) = 2fc * sinc(2fc * tau) * w(tau),   sinc(x) = sin(pi x)/(pi x),
//   w(tau) = I0(beta * sqrt(1 - (tau/R)^2)) / I0(beta)  for |tau| <= R, else 0.
//
// The cut-off 2fc and the window radius R are rationals. Every tap position
// is then an integer m = (k - centre)*phases - p over phases, so the sinc
// argument (2fc*m/phases) and the window argument 1 - (m/(R*phases))^2 are
// formed from exact integers with a single rounding each, and the window's
// edge test |tau| <= R is exact.

struct KaiserPolyphaseDesign {
  std::int32_t phases;     // fine positions per IR sample
  std::int32_t taps;       // coefficients per phase
  std::int32_t centre;     // tap that lies on the output position at phase 0
  std::int32_t cutoffNum;  // 2fc = cutoffNum / cutoffDen (per IR sample)
  std::int32_t cutoffDen;
  std::int32_t radiusNum;  // R = radiusNum / radiusDen (IR samples)
  std::int32_t radiusDen;
  double beta;  // Kaiser shape parameter
};

// The design is carried out in long double (a 64-bit significand on x86-64)
// and every coefficient is rounded to double once, so the tables hold the
// rule's values to within half a unit in the last place plus a few units of
// 2^-64 relative.
//
// Modified Bessel function of the first kind, order 0, from its power series
// I0(x) = sum_k a^k / (k!)^2 with a = (x/2)^2 >= 0, taken directly so that the
// window needs no square root. Terms are formed by the recurrence
// t_k = t_(k-1) * a / k^2 and summed smallest first. A negative or NaN a
// gives NaN, an infinite a infinity.
double BesselI0FromQuarterSquare(double a);
inline double BesselI0(double x) { return BesselI0FromQuarterSquare(0.25 * x * x); }

// sin(pi x) / (pi x), with 1 at 0. The argument is reduced exactly to
// [-1/2, 1/2] before the sine is taken, so non-zero integers give exactly 0.
double NormalisedSinc(double x);

// Coefficient of one tap of one phase.
double KaiserCoefficient(const KaiserPolyphaseDesign& design, std::int32_t phase, std::int32_t tap);

// Fills table[phase * taps + tap] for every phase and tap.
void DesignKaiserPolyphase(const KaiserPolyphaseDesign& design, double* table);

}  // namespace nalto
