#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include <nalto/CpuFeatures.h>
#include "RealFft.h"

namespace nalto {

// Settings of the single-beam engine (36 bytes; DLSSetSettings takes at most
// that many).
struct DLSSettings {
  std::int32_t Size = 36;
  std::int32_t Apod = 0;        // window ID of the main interferogram
  std::int32_t ZeroFill = 0;    // extra power-of-two factor of the FFT size
  std::int32_t PhaseType = 0;   // 1 = Mertz phase correction (the only type that computes)
  std::int32_t PhasePts = 0;    // half-width e of the phase interferogram
  std::int32_t PhaseApod = 0;   // window ID of the phase interferogram
  std::int32_t OffsetCorr = 0;  // 0 none, 1 mean, 2 linear baseline
  std::int32_t Resolution = 0;  // resolution code; negative: chosen from the data
  std::int16_t Reserved = 0;
  std::int16_t SingleSided = 0;  // 1: the main interferogram is single-sided
};
static_assert(sizeof(DLSSettings) == 36, "engine settings are 36 bytes");

// Window IDs for Apodize.
enum : std::int32_t {
  APOD_BOXCAR = 0,
  APOD_TRIANGULAR = 1,
  APOD_NB_WEAK = 2,
  APOD_NB_MEDIUM = 3,
  APOD_NB_STRONG = 4,
  APOD_HAMMING = 5,
  APOD_NB_SQUARED = 6,  // (1 - x^2)^2
  APOD_HANN = 7,
};

// Window caches of Apodize.
enum : std::int32_t {
  APOD_CACHE_PHASE = 0,
  APOD_CACHE_MAIN = 1,
};

// The single-beam engine: turns an interferogram (with its centerburst) into
// a Mertz phase-corrected single-beam spectrum. It cuts the working range
// around the centerburst, removes the offset, applies the Mertz ramp and the
// apodization window, takes a short double-sided phase interferogram around
// the centerburst, transforms both and combines them.
//
// All work buffers are made by DLSCompute_Init; once a transform size has
// been used, a computation with the same settings does not touch the heap.
// The engine is not thread-safe: the chain's single-beam filters share the
// process-wide engine under the engine mutex; a reprocessing context's
// filter has an engine of its own (SBeamCreator::UseOwnEngine), used by its
// worker thread alone.
class SBeamEngine {
 public:
  SBeamEngine();
  ~SBeamEngine();
  SBeamEngine(const SBeamEngine&) = delete;
  SBeamEngine& operator=(const SBeamEngine&) = delete;

  // The engine the single-beam filters share.
  static SBeamEngine& Process();

  // Makes the work buffers for interferograms of up to 16384/a points per
  // side, phase interferograms of up to b points per side and c extra
  // factors of two of zero fill (the filters use 2, 1024, 2). An engine
  // already initialised is made anew. 0 on success; -1 for sizes out of
  // range (a 1..16384, b 1..65536, c 0..6) or when memory runs out.
  std::int32_t DLSCompute_Init(std::int32_t a, std::int32_t b, std::int32_t c);
  // Frees everything.
  void DLSCompute_End();
  bool IsInitialised() const { return m_bInit; }

  // Copies min(settings->Size, 36) bytes into the engine settings. -1 for
  // null.
  std::int32_t DLSSetSettings(const DLSSettings* settings);
  const DLSSettings& Settings() const { return m_settings; }

  // Computes the single beam of x[0 .. n-1] into the result buffer. The
  // centerburst h is the first largest |x|; the resolution code r gives
  // L = 16384/r points after it, and the cut runs from h - PhasePts
  // (single-sided) or h - L (double-sided) to h + L - 1, zero-padded
  // outside the data. Single-sided, the Mertz ramp rises over the first
  // 2*PhasePts points and the window runs from there; double-sided, the
  // window is centred on the centerburst. The result has G/2 points for an
  // FFT of G = 2^(ceil(log2 L) + ZeroFill + 1) (single-sided) or
  // 2^(ceil(log2 2L) + ZeroFill) points. Automatic codes that run out of
  // codes for very long data take resolution 1; where the phase spectrum
  // is exactly 0 the magnitude of the spectrum is taken. Returns
  // the number of points (> 0); 0 without data; -1 when the phase type is
  // not 1; -2 when the computation cannot be set up: resolution 0, phase
  // points below 1, above b or above L, negative zero fill, a transform
  // above the calculators' size, or an engine not initialised. `count` (may be
  // null) receives the point count, 0 on failure; a failure also leaves no
  // result to fetch.
  std::int32_t DLSCompute(const double* x, std::int32_t n, std::int32_t* count);

  // Copies min(wanted, computed points) values into dst and returns that
  // number (0 with a null dst); wanted <= 0 returns the computed count
  // without copying; -1 when there is no result buffer.
  std::int32_t DLSGetResult(double* dst, std::int32_t wanted) const;
  // The current result itself (DLSGetResult's count of points), valid until
  // the next computation; null when there is none.
  const double* ResultData() const { return m_nResultPts > 0 ? m_result.data() : nullptr; }

  // Applies window `windowID` to values[0 .. N-1], in place when `out` is
  // null, else into out (which receives all N points). `center` is the
  // window's center (weight 1); single-sided, the points before it get the
  // Mertz ramp of width `rampWidth` instead. With `useCache` the window is
  // kept in cache `cacheIndex` (APOD_CACHE_PHASE or APOD_CACHE_MAIN) and
  // made again only when N, rampWidth, singleSided, center or windowID
  // change. Unknown window IDs apply no window. 0 on success; -1 (nothing
  // written) for a null buffer, N < 1, a negative center, an unknown cache
  // or when memory runs out.
  std::int32_t Apodize(bool useCache, double* values, double* out, std::int32_t N, std::int32_t rampWidth,
                       bool singleSided, std::int32_t cacheIndex, std::int32_t center, std::int32_t windowID);

  // Offset correction of v[0 .. n-1]: 1 subtracts the mean; 2 subtracts a
  // line through the means of the first and of the last 128 points (the
  // mean when n <= 128); any other type does nothing.
  static void CorrectOffset(double* v, std::int32_t n, std::int32_t type);

  // The per-point loops below take the instruction set to use; by default
  // the widest this processor runs. A set the processor or compiler lacks
  // falls back to the next narrower one. Every path gives the same bits.

  // Index of the first largest |x[i]| of x[0 .. n-1] (n >= 1), as a scan
  // that takes a value only when it is larger than the largest so far.
  static std::int32_t FindCenterburst(const double* x, std::int32_t n,
                                      VectorPath simd = CpuFeatures::Fastest());

  // Mertz combination of `points` complex values (re, im pairs) of the
  // spectrum s and the phase spectrum q: result[j] = sides * (s . q) / |q|,
  // sides * |s| where |q| is 0.
  static void MertzCombine(const double* s, const double* q, std::int32_t points, double sides,
                           double* result, VectorPath simd = CpuFeatures::Fastest());

  // Resolution code r for an automatic (negative) code when the
  // interferogram has `a` points from the centerburst on, plus one. May be
  // 0 for very long interferograms.
  static std::int32_t AutoResolution(std::int32_t code, std::int64_t a);

 private:
  // What a window is made from.
  struct WindowKey {
    std::int32_t n = 0;
    std::int32_t rampWidth = 0;
    bool singleSided = false;
    std::int32_t center = 0;
    std::int32_t windowID = 0;
    // Single-sided main window: where the apodization starts (the
    // centerburst), while the Mertz ramp ends at `center`; -1: the window
    // starts at `center` as Apodize's does.
    std::int32_t apodFrom = -1;
    bool operator==(const WindowKey&) const = default;
  };
  struct WindowCache {
    bool valid = false;
    WindowKey key;
    std::vector<double> window;
  };

  // The windows of recent computations, beside the caches: the two
  // single-beam filters share the engine with different settings, so that
  // the caches alone would make both windows anew for every scan.
  static constexpr int kMemoSlots = 4;

  // The window for a computation: from cache `cacheIndex` when it holds
  // this key, else from a remembered one, else made in the cache (as
  // Apodize does) and remembered. Null when memory runs out.
  const double* ComputeWindow(std::int32_t cacheIndex, const WindowKey& key);
  // The window of cache `cacheIndex` for this key, made again when it
  // changed; null for an unknown cache or when memory runs out.
  const double* CachedWindow(std::int32_t cacheIndex, const WindowKey& key);
  bool Grow(std::vector<double>& buffer, std::int32_t points);
  void FreeAll();

  bool m_bInit = false;
  DLSSettings m_settings;
  std::int32_t m_nResultPts = 0;  // points of the current result (0: none)
  std::int32_t m_nPhaseCap = 0;   // b: phase interferogram half-width limit
  std::vector<double> m_result;   // R
  // The engine's documented memory layout, which DLSCompute_Init reserves
  // and reports in full. The windows are now multiplied straight into the
  // transform buffer, so only the cut buffer is still read; the others stay
  // reserved so that the reported figure keeps its meaning for callers
  // sizing their memory.
  std::vector<double> m_phase;           // 2b: phase interferogram
  std::vector<double> m_phaseRot;        // 2b: rotated phase interferogram
  std::vector<double> m_work;            // W: cut interferogram (when not read in place)
  std::vector<double> m_work2;           // W: windowed interferogram
  std::vector<double> m_fft;             // both transforms: spectrum at 0, phase at G
  std::unique_ptr<RealFft> m_pFftCalc1;  // spectrum
  std::unique_ptr<RealFft> m_pFftCalc2;  // phase spectrum
  WindowCache m_caches[2];
  WindowCache m_memo[2][kMemoSlots];
  int m_memoNext[2] = {0, 0};  // slot each cache's next window replaces
};

// The process-wide engine's operations (SBeamEngine::Process()). Callers
// hold the engine mutex across DLSSetSettings, DLSCompute and DLSGetResult.
std::int32_t DLSCompute_Init(std::int32_t a, std::int32_t b, std::int32_t c);
void DLSCompute_End();
std::int32_t DLSSetSettings(const DLSSettings* settings);
std::int32_t DLSCompute(const double* x, std::int32_t n, std::int32_t* count);
std::int32_t DLSGetResult(double* dst, std::int32_t wanted);
std::int32_t Apodize(bool useCache, double* values, double* out, std::int32_t N, std::int32_t rampWidth,
                     bool singleSided, std::int32_t cacheIndex, std::int32_t center, std::int32_t windowID);

}  // namespace nalto
