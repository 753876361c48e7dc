#pragma once
#include <cstddef>
#include <cstdint>

namespace nalto {

// Polyphase low-pass filter that evaluates the IR signal at fine positions.
//
// A fine position t names IR sample n = t / P (truncating) plus phase
// p = t - n*P, with P fine units per IR sample. The value at t is the dot
// product of phase p's K coefficients with the samples x[n - c] ...
// x[n - c + K - 1], summed in tap order, c being the filter's centre tap.
//
// Instances are immutable once built and may be shared by any number of
// threads.
class ResamplingFilterIf {
 public:
  virtual ~ResamplingFilterIf() = default;

  // Value at fine position t. The caller guarantees t >= 0 and that
  // x[n - c] ... x[n - c + K - 1] exist.
  virtual double Evaluate(const double* x, std::int32_t t) const = 0;

  // Evaluate rounded half away from zero. Values beyond the 32-bit range
  // saturate at its ends; NaN gives 0.
  virtual std::int32_t EvaluateRounded(const double* x, std::int32_t t) const;

  // Evaluates out[i] = Evaluate(x, t[i]) for i < count, bit for bit: each
  // point's products are formed and summed in tap order exactly as Evaluate
  // does, while several independent points are carried along together.
  // Allocates nothing.
  // Every position is checked against the xCount samples first: returns 0 on
  // success, -1 for a null pointer (x, t or out with count > 0), -2 when a
  // position is negative or needs a sample outside x[0, xCount); nothing is
  // written on failure.
  virtual std::int32_t EvaluateBatch(const double* x, std::size_t xCount, const std::int32_t* t,
                                     std::size_t count, double* out) const = 0;

  virtual std::int32_t Phases() const = 0;  // P
  virtual std::int32_t Taps() const = 0;    // K
  virtual std::int32_t Centre() const = 0;  // c

  // Coefficients of one phase (K values in tap order), or null when phase is
  // outside [0, P).
  virtual const double* PhaseCoefficients(std::int32_t phase) const = 0;

  // True when position t is non-negative and its taps lie within x[0, xCount).
  bool Covers(std::int32_t t, std::size_t xCount) const;

 protected:
  ResamplingFilterIf() = default;
  ResamplingFilterIf(const ResamplingFilterIf&) = delete;
  ResamplingFilterIf& operator=(const ResamplingFilterIf&) = delete;
};

// Process-wide filter for a phase count and detector kind, built on first
// use: ResamplingFilter_Classic64 for 512 phases, otherwise
// ResamplingFilter_DTGS86 for kind 1 and ResamplingFilter_MCT44 for any other
// kind. Never null; safe to call from several threads at once.
const ResamplingFilterIf* GetResamplingFilter(std::int32_t phases, std::int32_t kind);

}  // namespace nalto
