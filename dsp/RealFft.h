#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <nalto/CpuFeatures.h>

namespace nalto {

// FFT of real input (and its inverse), in place, for power-of-two sizes from 2 up to a
// maximum fixed at construction. The output is packed into the G input
// doubles:
//   data[0]             the DC term (bin 0, real)
//   data[1]             the Nyquist term (bin G/2, real)
//   data[2k], data[2k+1] real and imaginary part of bin k, 1 <= k < G/2
// with X[k] = sum_t x[t] * exp(-2*pi*i*k*t/G) (no scaling).
//
// Every code path (plain C++, SSE2, AVX2) performs the same floating-point
// operations in the same order, so all of them give bit-identical results;
// the fastest one the processor supports is chosen at construction.
//
// A plan (twiddle factors) is made once per size, on the first transform of
// that size or ahead of time with Plan; the work area for the largest size
// is allocated by the constructor. A transform of a planned size does not
// touch the heap. An instance is not safe for concurrent use.
class RealFft {
 public:
  static constexpr std::int32_t kMaxLog2 = 30;

  // Code paths of the complex passes and the split step.
  using Path = VectorPath;

  // maxPoints is rounded down to a power of two (at least 2, at most
  // 2^kMaxLog2). If the work area cannot be allocated, MaxPoints() is 0 and
  // every transform fails.
  explicit RealFft(std::int32_t maxPoints);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  // Largest size this calculator takes (0 when it has no work area).
  std::int32_t MaxPoints() const { return m_nMaxPoints; }
  // Bytes held by the work area (plans not included).
  std::size_t WorkBytes() const;

  // True when `points` is a power of two that this calculator can take.
  bool CanTake(std::int32_t points) const;
  // Makes the plan for `points` if it does not exist yet. False when the
  // size cannot be taken or memory runs out.
  bool Plan(std::int32_t points);
  // Transforms data[0 .. points-1] in place (packed layout above). False,
  // with the data untouched, when the size cannot be taken.
  bool Forward(double* data, std::int32_t points);
  // The transform back: takes a spectrum in the packed layout above and
  // writes, in place, the real signal
  //   x[t] = sum_k X[k] * exp(+2*pi*i*k*t/G),  k = 0 .. G-1,
  // where X[G-k] = conj(X[k]) gives the bins above G/2 (no scaling, so
  // Inverse after Forward gives G times the input). Same sizes, plans, work
  // area and bit-identical paths as Forward; false, with the data
  // untouched, when the size cannot be taken.
  bool Inverse(double* data, std::int32_t points);

  // The path in use, and a way to pick a slower one (tests compare the
  // paths). False, with the path unchanged, when `path` is not available.
  Path ActivePath() const { return m_path; }
  bool UsePath(Path path);

 private:
  struct SizePlan;

  std::int32_t m_nMaxPoints = 0;
  Path m_path = Path::kPlain;
  // Ping-pong partner of the data in the half-size complex transform
  // (largest size doubles: largest size / 2 complex values). It starts on a
  // 64-byte boundary so that the vector passes use every cache line they
  // load in full.
  struct AlignedFree {
    void operator()(double* p) const;
  };
  std::unique_ptr<double[], AlignedFree> m_scratch;
  // Plans indexed by log2 of the size.
  std::array<std::unique_ptr<SizePlan>, kMaxLog2 + 1> m_plans;
};

}  // namespace nalto
