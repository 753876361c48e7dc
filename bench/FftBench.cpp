// The real FFT adapter beside FFTW3 for the sizes the single-beam engine
// uses. Both transform the same random input in place; each iteration copies
// the input into the work buffer first (an in-place transform destroys it),
// so both figures include the same copy, which BM_FftInputCopy shows alone.
//
// Input and work buffer sit in one 64-byte aligned block, the work buffer
// 2 KiB past a 4 KiB boundary relative to the input: copies between buffers
// whose addresses agree in their low 12 bits are slowed by address aliasing
// on some processors, which would blur the comparison.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstring>
#include <random>
#include <vector>

#include "BenchStatsRegistration.h"
#include "RealFft.h"

namespace nalto {

namespace {

class FftBuffers {
 public:
  explicit FftBuffers(std::int64_t points)
      : m_n(static_cast<std::size_t>(points)),
        m_block(static_cast<double*>(fftw_malloc(sizeof(double) * (2 * m_n + 1024)))) {
    input = m_block;
    work = m_block + ((m_n + 511) / 512) * 512 + 256;  // + 2 KiB modulo 4 KiB
    std::mt19937 gen(static_cast<unsigned>(points));
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (std::size_t i = 0; i < m_n; ++i) input[i] = dist(gen);
  }
  ~FftBuffers() { fftw_free(m_block); }
  FftBuffers(const FftBuffers&) = delete;
  FftBuffers& operator=(const FftBuffers&) = delete;

  void CopyIn() { std::memcpy(work, input, sizeof(double) * m_n); }

  double* input = nullptr;
  double* work = nullptr;  // room for G + 2 doubles

 private:
  std::size_t m_n;
  double* m_block;
};

void FftSizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t g = 1024; g <= 65536; g *= 2) b->Arg(g);
}

void BM_FftInputCopy(benchmark::State& state) {
  FftBuffers buf(state.range(0));
  for (auto _ : state) {
    buf.CopyIn();
    benchmark::DoNotOptimize(buf.work);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FftInputCopy)->Apply(MinMax)->Apply(FftSizes)->Unit(benchmark::kMicrosecond);

void RunRealFft(benchmark::State& state, RealFft::Path path) {
  const auto g = static_cast<std::int32_t>(state.range(0));
  FftBuffers buf(g);
  RealFft fft(g);
  if (!fft.UsePath(path)) return state.SkipWithError("path not available on this processor");
  if (!fft.Plan(g)) return state.SkipWithError("RealFft cannot take the size");
  for (auto _ : state) {
    buf.CopyIn();
    fft.Forward(buf.work, g);
    benchmark::DoNotOptimize(buf.work);
    benchmark::ClobberMemory();
  }
}

// The path the processor supports best (what the engine runs).
void BM_RealFft(benchmark::State& state) { RunRealFft(state, RealFft(2).ActivePath()); }
BENCHMARK(BM_RealFft)->Apply(MinMax)->Apply(FftSizes)->Unit(benchmark::kMicrosecond);

// The SSE2 path, what an x86-64 processor without AVX2 runs.
void BM_RealFftSse2(benchmark::State& state) { RunRealFft(state, RealFft::Path::kSse2); }
BENCHMARK(BM_RealFftSse2)->Apply(MinMax)->Apply(FftSizes)->Unit(benchmark::kMicrosecond);

// FFTW's fastest real-input path: r2c in place (G + 2 doubles), planned with
// FFTW_MEASURE.
void BM_Fftw3(benchmark::State& state) {
  const auto g = static_cast<int>(state.range(0));
  FftBuffers buf(g);
  fftw_plan plan = fftw_plan_dft_r2c_1d(g, buf.work, reinterpret_cast<fftw_complex*>(buf.work), FFTW_MEASURE);
  if (!plan) return state.SkipWithError("no FFTW plan");
  for (auto _ : state) {
    buf.CopyIn();
    fftw_execute(plan);
    benchmark::DoNotOptimize(buf.work);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
}
BENCHMARK(BM_Fftw3)->Apply(MinMax)->Apply(FftSizes)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace nalto
