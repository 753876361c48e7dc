#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "KaiserDesign.h"
#include "ResamplingFilterIf.h"
#include "ResamplingKernels.h"

namespace nalto {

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
    const std::int32_t rc = CheckBatch(x, xCount, t, count, out);
    if (rc == 0) RunBatch(m_kernel, x, t, count, out);
    return rc;
  }

  // EvaluateBatch through a kernel of the caller's choice, for checking the
  // kernels against each other; -3 (nothing written) when kernel cannot run
  // on this CPU.
  std::int32_t EvaluateBatchWith(VectorPath kernel, const double* x, std::size_t xCount,
                                 const std::int32_t* t, std::size_t count, double* out) const {
    const std::int32_t rc = CheckBatch(x, xCount, t, count, out);
    if (rc != 0) return rc;
    if (!CpuFeatures::Supports(kernel)) return -3;
    RunBatch(kernel, x, t, count, out);
    return 0;
  }

  // Kernel EvaluateBatch uses: the fastest one the CPU supports.
  VectorPath Kernel() const { return m_kernel; }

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
      : m_vdCoeffStore(static_cast<std::size_t>(kPhases) * kTaps + kAlignDoubles - 1),
        m_pCoeff(AlignedStart(m_vdCoeffStore.data())),
        m_kernel(CpuFeatures::Fastest()) {
    const KaiserPolyphaseDesign design{kPhases,   kTaps,     kCentre,   cutoffNum,
                                       cutoffDen, radiusNum, radiusDen, 5.0};
    DesignKaiserPolyphase(design, m_pCoeff);
  }

 private:
  static constexpr std::size_t kGroup = kResamplingGroup;

  // The table starts on a cache line, so that with 44 or 64 taps (rows of a
  // multiple of 32 bytes) no 32-byte load along a row straddles two lines.
  static constexpr std::size_t kAlignDoubles = 64 / sizeof(double);
  static double* AlignedStart(double* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lag = (64 - a % 64) % 64;
    return p + lag / sizeof(double);
  }

  const double* Row(std::int32_t p) const { return m_pCoeff + static_cast<std::size_t>(p) * kTaps; }

  // Arguments of a batch: 0, -1 or -2 as EvaluateBatch returns them.
  static std::int32_t CheckBatch(const double* x, std::size_t xCount, const std::int32_t* t,
                                 std::size_t count, const double* out) {
    if (count == 0) return 0;
    if (x == nullptr || t == nullptr || out == nullptr) return -1;
    // The positions whose taps lie within x[0, xCount) form one interval,
    // from the first sample that has kCentre samples before it up to the
    // last phase of the last sample that has the rest after it; one
    // unsigned comparison per position tests it (branch-free, so the loop
    // vectorises).
    if (xCount < static_cast<std::size_t>(kTaps)) return -2;
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t lo = kCentre * kPhases;
    const std::size_t lastN = xCount - static_cast<std::size_t>(kTaps) + static_cast<std::size_t>(kCentre);
    const std::int32_t hi = lastN > static_cast<std::size_t>((kMax - (kPhases - 1)) / kPhases)
                                ? kMax
                                : static_cast<std::int32_t>(lastN) * kPhases + (kPhases - 1);
    const std::uint32_t span = static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo);
    std::uint32_t outside = 0;
    for (std::size_t i = 0; i < count; ++i)
      outside |= static_cast<std::uint32_t>(
          static_cast<std::uint32_t>(t[i]) - static_cast<std::uint32_t>(lo) > span);
    return outside != 0 ? -2 : 0;
  }

  template <VectorPath kKernel>
  void RunGroups(const double* x, const std::int32_t* t, std::size_t groups, double* out) const {
    const double* coeff = m_pCoeff;
    if constexpr (kKernel == VectorPath::kPlain) {
      ResamplingGroupsPlain<kPhases, kTaps, kCentre>(coeff, x, t, groups, out);
    }
#if NALTO_HAS_SSE2
    if constexpr (kKernel == VectorPath::kSse2) {
      ResamplingGroupsSse2<kPhases, kTaps, kCentre>(coeff, x, t, groups, out);
    }
#endif
#if NALTO_HAS_AVX2_TARGET
    if constexpr (kKernel == VectorPath::kAvx2) {
      ResamplingGroupsAvx2<kPhases, kTaps, kCentre>(coeff, x, t, groups, out);
    }
#endif
  }

  // Whole groups first; the last few points then go through one more group
  // padded with copies of the last position (the points of a group do not
  // interact, so the padding cannot change the others' values), which is
  // much faster than one serial addition chain per point.
  template <VectorPath kKernel>
  void RunAll(const double* x, const std::int32_t* t, std::size_t count, double* out) const {
    const std::size_t whole = count / kGroup;
    if (whole > 0) RunGroups<kKernel>(x, t, whole, out);
    const std::size_t done = whole * kGroup;
    if (done == count) return;
    const std::size_t rest = count - done;
    std::int32_t tLast[kGroup];
    double outLast[kGroup];
    for (std::size_t g = 0; g < kGroup; ++g) tLast[g] = t[done + (g < rest ? g : rest - 1)];
    RunGroups<kKernel>(x, tLast, 1, outLast);
    for (std::size_t g = 0; g < rest; ++g) out[done + g] = outLast[g];
  }

  // kernel must be supported; positions validated.
  void RunBatch(VectorPath kernel, const double* x, const std::int32_t* t, std::size_t count,
                double* out) const {
    switch (kernel) {
#if NALTO_HAS_AVX2_TARGET
      case VectorPath::kAvx2:
        RunAll<VectorPath::kAvx2>(x, t, count, out);
        return;
#endif
#if NALTO_HAS_SSE2
      case VectorPath::kSse2:
        RunAll<VectorPath::kSse2>(x, t, count, out);
        return;
#endif
      default:
        RunAll<VectorPath::kPlain>(x, t, count, out);
        return;
    }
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

  std::vector<double> m_vdCoeffStore;  // the table and up to 7 values of slack before it
  double* m_pCoeff;                    // [phase][tap], within m_vdCoeffStore
  VectorPath m_kernel;
};

}  // namespace nalto
