#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "KaiserDesign.h"
#include "ResamplingFilterIf.h"

// Common body of the resampling filters: a table of kPhases x kTaps Kaiser
// coefficients computed once when the filter is built, and the dot products
// over it. The shape is fixed at compile time so that the tap loops unroll
// and the phase split is a division by a constant.
template <std::int32_t kPhases, std::int32_t kTaps, std::int32_t kCentre>
class PolyphaseKaiserFilter : public ResamplingFilterIf {
  static_assert(kPhases > 0 && kTaps > 0 && kCentre >= 0 && kCentre < kTaps);

 public:
  double Evaluate(const double* x, std::int32_t t) const override {
    const std::int32_t n = t / kPhases;
    const std::int32_t p = t - n * kPhases;
    return Dot(Row(p), x + (n - kCentre));
  }

  std::int32_t EvaluateBatch(const double* x, std::size_t xCount, const std::int32_t* t, std::size_t count,
                             double* out) const override {
    if (count == 0) return 0;
    if (x == nullptr || t == nullptr || out == nullptr) return -1;
    for (std::size_t i = 0; i < count; ++i) {
      if (!Fits(t[i], xCount)) return -2;
    }
    std::size_t i = 0;
    for (; i + kGroup <= count; i += kGroup) DotGroup(x, t + i, out + i);
    for (; i < count; ++i) out[i] = Evaluate(x, t[i]);
    return 0;
  }

  std::int32_t Phases() const override { return kPhases; }
  std::int32_t Taps() const override { return kTaps; }
  std::int32_t Centre() const override { return kCentre; }

  const double* PhaseCoefficients(std::int32_t phase) const override {
    if (phase < 0 || phase >= kPhases) return nullptr;
    return Row(phase);
  }

 protected:
  // cutoff 2fc = cutoffNum/cutoffDen per IR sample, Kaiser radius
  // R = radiusNum/radiusDen samples, beta 5.
  PolyphaseKaiserFilter(std::int32_t cutoffNum, std::int32_t cutoffDen, std::int32_t radiusNum,
                        std::int32_t radiusDen)
      : m_vdCoeff(static_cast<std::size_t>(kPhases) * kTaps) {
    const KaiserPolyphaseDesign design{kPhases, kTaps, kCentre, cutoffNum, cutoffDen, radiusNum, radiusDen, 5.0};
    DesignKaiserPolyphase(design, m_vdCoeff.data());
  }

 private:
  // Points carried along together in a batch: enough independent addition
  // chains to cover the adder's latency (the compiler pairs them into
  // vector lanes; each lane still adds its own point's products in tap
  // order).
  static constexpr std::size_t kGroup = 8;

  const double* Row(std::int32_t p) const { return m_vdCoeff.data() + static_cast<std::size_t>(p) * kTaps; }

  static bool Fits(std::int32_t t, std::size_t xCount) {
    if (t < 0) return false;
    const std::int32_t n = t / kPhases;
    if (n < kCentre) return false;
    return static_cast<std::size_t>(n - kCentre) + static_cast<std::size_t>(kTaps) <= xCount;
  }

  // The single and the grouped paths must round identically: each product is
  // a statement of its own, so a compiler that contracts within expressions
  // cannot fuse it into the addition (the build must not ask for
  // contraction across statements, -ffp-contract=fast).
  static double Dot(const double* h, const double* xs) {
    double s = 0.0;
    for (std::int32_t k = 0; k < kTaps; ++k) {
      const double prod = h[k] * xs[k];
      s += prod;
    }
    return s;
  }

  void DotGroup(const double* x, const std::int32_t* t, double* out) const {
    const double* h[kGroup];
    const double* xs[kGroup];
    double s[kGroup];
    for (std::size_t g = 0; g < kGroup; ++g) {
      const std::int32_t n = t[g] / kPhases;
      h[g] = Row(t[g] - n * kPhases);
      xs[g] = x + (n - kCentre);
      s[g] = 0.0;
    }
    for (std::int32_t k = 0; k < kTaps; ++k) {
      for (std::size_t g = 0; g < kGroup; ++g) {
        const double prod = h[g][k] * xs[g][k];
        s[g] += prod;
      }
    }
    for (std::size_t g = 0; g < kGroup; ++g) out[g] = s[g];
  }

  std::vector<double> m_vdCoeff;  // [phase][tap]
};
