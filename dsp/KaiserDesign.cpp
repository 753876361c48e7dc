#include "KaiserDesign.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace nalto {

namespace {

using Ext = long double;

constexpr int kMaxBesselTerms = 256;

Ext BesselI0Ext(Ext a) {
  if (a == 0.0L) return 1.0L;
  if (std::isnan(a) || a < 0.0L) return std::nanl("");
  if (std::isinf(a)) return a;
  Ext terms[kMaxBesselTerms];
  Ext term = 1.0L;
  Ext sum = 1.0L;
  int count = 0;
  terms[count++] = term;
  // Past the largest term (k > sqrt(a)) the terms fall off faster than
  // geometrically; stop once a term no longer reaches the sum's last bits.
  for (int k = 1; k < kMaxBesselTerms; ++k) {
    const Ext kk = static_cast<Ext>(k);
    term = term * a / (kk * kk);
    terms[count++] = term;
    sum += term;
    if (kk * kk > a && term < sum * 0x1p-80L) break;
  }
  Ext total = 0.0L;
  for (int i = count - 1; i >= 0; --i) total += terms[i];
  return total;
}

Ext SinPiExt(Ext x) {
  // r = x - 2*round(x/2) lies in [-1, 1] and is exact; sin(pi r) = sin(pi (1 - r)).
  Ext r = x - 2.0L * std::nearbyint(0.5L * x);
  if (r > 0.5L) {
    r = 1.0L - r;
  } else if (r < -0.5L) {
    r = -1.0L - r;
  }
  return std::sin(std::numbers::pi_v<Ext> * r);
}

Ext SincExt(Ext x) {
  if (x == 0.0L) return 1.0L;
  return SinPiExt(x) / (std::numbers::pi_v<Ext> * x);
}

// Coefficient with I0(beta) supplied, so a whole table evaluates it once.
Ext CoefficientExt(const KaiserPolyphaseDesign& d, Ext i0Beta, std::int32_t phase, std::int32_t tap) {
  const std::int64_t phases = d.phases;
  // tau = m / phases.
  const std::int64_t m = (static_cast<std::int64_t>(tap) - d.centre) * phases - phase;
  // tau / R = num / den, both exact integers.
  const std::int64_t num = m * d.radiusDen;
  const std::int64_t den = static_cast<std::int64_t>(d.radiusNum) * phases;
  if (std::llabs(num) > den) return 0.0L;
  const Ext den2 = static_cast<Ext>(den * den);
  const Ext s = static_cast<Ext>(den * den - num * num) / den2;  // 1 - (tau/R)^2
  const Ext beta = static_cast<Ext>(d.beta);
  const Ext window = BesselI0Ext(0.25L * beta * beta * s) / i0Beta;
  // 2fc * tau = cutoffNum * m / (cutoffDen * phases).
  const Ext x = static_cast<Ext>(static_cast<std::int64_t>(d.cutoffNum) * m) /
                static_cast<Ext>(static_cast<std::int64_t>(d.cutoffDen) * phases);
  const Ext gain = static_cast<Ext>(d.cutoffNum) / static_cast<Ext>(d.cutoffDen);
  return gain * SincExt(x) * window;
}

Ext BesselI0OfBeta(const KaiserPolyphaseDesign& d) {
  const Ext beta = static_cast<Ext>(d.beta);
  return BesselI0Ext(0.25L * beta * beta);
}

}  // namespace

double BesselI0FromQuarterSquare(double a) { return static_cast<double>(BesselI0Ext(a)); }

double NormalisedSinc(double x) { return static_cast<double>(SincExt(x)); }

double KaiserCoefficient(const KaiserPolyphaseDesign& design, std::int32_t phase, std::int32_t tap) {
  return static_cast<double>(CoefficientExt(design, BesselI0OfBeta(design), phase, tap));
}

void DesignKaiserPolyphase(const KaiserPolyphaseDesign& design, double* table) {
  const Ext i0Beta = BesselI0OfBeta(design);
  for (std::int32_t p = 0; p < design.phases; ++p) {
    for (std::int32_t k = 0; k < design.taps; ++k) {
      table[static_cast<std::size_t>(p) * static_cast<std::size_t>(design.taps) +
            static_cast<std::size_t>(k)] = static_cast<double>(CoefficientExt(design, i0Beta, p, k));
    }
  }
}

}  // namespace nalto
