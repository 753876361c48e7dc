// Each conversion of the host chain on its own, on the emulated
// instrument's scans with its settings, called directly on the benchmark
// thread as the filter self-test does. Results go back to their pools every
// iteration, so the figures are those of warm pools.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchAllocCounter.h"
#include "BenchHostWork.h"
#include "BenchRecord.h"
#include "BenchScans.h"
#include "BenchStatsRegistration.h"
#include "BenchStats.h"
#include "DLSdSplineCalc.h"
#include <nalto/DataTypes.h>
#include "EmulatorBlocks.h"
#include "InstrumentModel.h"
#include <nalto/Igram.h>
#include "IgramCoadder.h"
#include "IgramCreator.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "MiniSBeamCreator.h"
#include <nalto/RawEncoder.h>
#include "RawEncoderCreator.h"
#include <nalto/RawHwData.h>
#include <nalto/RawIgram.h>
#include "RawIgramCreator.h"
#include <nalto/RawLaser.h>
#include "RawLaserCreator.h"
#include "RawWordExtraction.h"
#include "Regrid.h"
#include "ResamplingFilterIf.h"
#include <nalto/SBeam.h>
#include "SBeamCreator.h"
#include "SBeamEngine.h"
#include "SpectralRejector.h"
#include <nalto/Spectrum.h>
#include "SpectrumCreator.h"
#include "UniformGrid.h"
#include <nalto/VelCurve.h>

namespace nalto {

namespace {

// One pooled object, released at the end of the scope.
template <class T>
class Held {
 public:
  explicit Held(T* p = nullptr) : m_p(p) {}
  ~Held() {
    if (m_p) m_p->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p;
};

using EmulatorScans = BenchEmulatorScans;

std::vector<double> Values(GenericData* g) {
  std::vector<double> v;
  void* p = nullptr;
  if (g && g->LockForRead(&p) == 0) {
    const auto* d = static_cast<const double*>(p);
    v.assign(d, d + g->GetSize());
    g->UnlockAfterRead(DATASTATE_UNCHANGED);
  }
  return v;
}

// --- raw unpacking --------------------------------------------------------

template <class Creator, class Make>
void RawUnpacking(benchmark::State& state, Make make) {
  EmulatorScans scans;
  Creator creator;
  if (!scans.Ok()) return state.SkipWithError("no scans");
  for (auto _ : state) {
    GenericData* out = make(creator, scans.raw[0]);
    if (!out) return state.SkipWithError("no result");
    benchmark::DoNotOptimize(out);
    out->Release();
  }
  state.counters["words"] = BenchScans::BlockWords();
}

void BM_RawIgram(benchmark::State& state) {
  RawUnpacking<RawIgramCreator>(
      state, [](RawIgramCreator& c, RawHwData* r) -> GenericData* { return c.CreateRawIgram(r); });
}
void BM_RawLaser(benchmark::State& state) {
  RawUnpacking<RawLaserCreator>(
      state, [](RawLaserCreator& c, RawHwData* r) -> GenericData* { return c.CreateRawLaser(r); });
}
void BM_RawEncoder(benchmark::State& state) {
  RawUnpacking<RawEncoderCreator>(
      state, [](RawEncoderCreator& c, RawHwData* r) -> GenericData* { return c.CreateRawEncoder(r); });
}
BENCHMARK(BM_RawIgram)->Apply(MinMax)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLaser)->Apply(MinMax)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawEncoder)->Apply(MinMax)->Unit(benchmark::kMicrosecond);

// --- resampling -------------------------------------------------------------

// The IR channel of block 0 as doubles and the fine positions the
// interferogram creation evaluates it at (512 phases), taken from a real
// conversion: one point per laser crossing at the centerburst's fraction.
struct ResamplerInput {
  ResamplerInput() {
    EmulatorScans scans;
    IgramCreator ic;
    if (!scans.Ok()) return;
    std::int32_t status = 0;
    Held<Igram> ig(ic.CreateIgram(scans.raw[0], scans.meta[0], &status));
    double ratio = 0.0;
    if (!ig || scans.meta[0]->GetStatusDouble(MKEY_IR_SHIFT_RATIO, &ratio) != 0) return;
    void* p = nullptr;
    if (scans.raw[0]->LockForRead(&p) != 0) return;
    const auto* words = static_cast<const std::int32_t*>(p);
    const auto count = static_cast<std::int32_t>(scans.raw[0]->GetSize());
    std::vector<std::int32_t> ints(static_cast<std::size_t>(count / 2));
    ir.resize(ints.size());
    RawWordExtraction::ExtractChannel(words, count, 0, ints.data(), ir.data(),
                                      static_cast<std::int32_t>(ints.size()));
    scans.raw[0]->UnlockAfterRead(DATASTATE_UNCHANGED);
    const LaserCrossings& c = ic.GetCrossings();
    std::int64_t prev = 0;
    for (std::int32_t j = 0; j < c.Count(); ++j) {
      const std::int64_t t = prev + static_cast<std::int64_t>(std::trunc((c[j] - prev) * ratio + 0.5));
      prev = c[j];
      positions512.push_back(static_cast<std::int32_t>(t));
    }
  }
  std::vector<double> ir;
  std::vector<std::int32_t> positions512;
};

const ResamplerInput& GetResamplerInput() {
  static const ResamplerInput input;
  return input;
}

void BM_Resampler(benchmark::State& state) {
  const std::int32_t phases = static_cast<std::int32_t>(state.range(0));
  const std::int32_t kind = static_cast<std::int32_t>(state.range(1));
  const ResamplingFilterIf* f = GetResamplingFilter(phases, kind);
  const ResamplerInput& in = GetResamplerInput();
  std::vector<std::int32_t> t;
  for (std::int32_t p : in.positions512) {
    const auto q = static_cast<std::int32_t>(static_cast<std::int64_t>(p) * phases / 512);
    if (q / phases >= 64 && f->Covers(q, in.ir.size()) &&
        q / phases + 64 < static_cast<std::int32_t>(in.ir.size()))
      t.push_back(q);
  }
  if (t.empty()) return state.SkipWithError("no positions");
  std::vector<double> out(t.size());
  for (auto _ : state) {
    if (f->EvaluateBatch(in.ir.data(), in.ir.size(), t.data(), t.size(), out.data()) != 0)
      return state.SkipWithError("EvaluateBatch failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double macs = static_cast<double>(t.size()) * f->Taps();
  state.counters["points"] = static_cast<double>(t.size());
  state.counters["taps"] = f->Taps();
  state.counters["MAC_per_ns"] =
      benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Resampler)
    ->Apply(MinMax)
    ->ArgNames({"phases", "kind"})
    ->Args({512, 2})  // Classic64, the emulator's instrument type
    ->Args({480, 1})  // DTGS86
    ->Args({480, 2})  // MCT44
    ->Unit(benchmark::kMicrosecond);

// --- interferogram, coadd ---------------------------------------------------

void BM_IgramCreation(benchmark::State& state) {
  EmulatorScans scans;
  IgramCreator ic;
  if (!scans.Ok()) return state.SkipWithError("no scans");
  std::int32_t b = 0;
  for (auto _ : state) {
    std::int32_t status = 0;
    Igram* ig = ic.CreateIgram(scans.raw[b], scans.meta[b], &status);
    VelCurve* vc = ic.MakeVelCurve(ic.GetDirection() ? 1 : 2);
    if (!ig || !vc) return state.SkipWithError("no interferogram");
    ig->Release();
    vc->Release();
    b ^= 1;
  }
}
BENCHMARK(BM_IgramCreation)->Apply(MinMax)->Unit(benchmark::kMicrosecond);

// The two interferograms of the recorded blocks.
struct EmulatorIgrams {
  EmulatorIgrams() {
    IgramCreator ic;
    for (std::int32_t b = 0; b < 2; ++b) {
      std::int32_t status = 0;
      igram[b] = ic.CreateIgram(scans.raw[b], scans.meta[b], &status);
    }
  }
  ~EmulatorIgrams() {
    for (Igram* g : igram)
      if (g) g->Release();
  }
  bool Ok() const { return igram[0] && igram[1]; }
  EmulatorScans scans;
  Igram* igram[2] = {};
};

// One scan added to the running coadd, as node 9 does it, with the data
// manager's bookkeeping of the reply (the scan counted as a source or a
// rejected source of the coadd). The emulator's coadd count (140) makes a
// complete coadd every 140 scans.
void BM_CoaddStep(benchmark::State& state) {
  EmulatorIgrams in;
  IgramCoadder coadder;
  if (!in.Ok()) return state.SkipWithError("no interferograms");
  std::int32_t scanNum = 0;
  std::int64_t rejected = 0;
  for (auto _ : state) {
    Igram* src = in.igram[scanNum & 1];
    src->SetScanNum(scanNum++);
    Igram* coadd = nullptr;
    const std::int32_t status = coadder.Coadd(src, in.scans.meta[0], &coadd);
    if (!coadd) return state.SkipWithError("no coadd");
    if (status == FILTER_STATUS_REJECTED) {
      ++rejected;
      coadd->CountReject();
    } else {
      coadd->CountSource();
    }
    coadd->Release();
  }
  state.counters["rejected"] = static_cast<double>(rejected);
}
BENCHMARK(BM_CoaddStep)->Apply(MinMax)->Unit(benchmark::kMicrosecond);

// --- single beams, spectrum ---------------------------------------------------

// The engine alone on the interferogram's values: resolution 4 with 512
// phase points (single beam), resolution 16 with 128 (mini single beam).
void BM_DLSCompute(benchmark::State& state) {
  EmulatorIgrams in;
  if (!in.Ok()) return state.SkipWithError("no interferograms");
  const std::vector<double> x = Values(in.igram[0]);
  SBeamEngine engine;
  if (engine.DLSCompute_Init(2, 1024, 2) != 0) return state.SkipWithError("no engine");
  DLSSettings s;
  s.Apod = APOD_TRIANGULAR;
  s.PhaseType = 1;
  s.PhasePts = static_cast<std::int32_t>(state.range(1));
  s.PhaseApod = APOD_TRIANGULAR;
  s.Resolution = static_cast<std::int32_t>(state.range(0));
  s.SingleSided = 1;
  engine.DLSSetSettings(&s);
  std::int32_t count = 0;
  for (auto _ : state) {
    if (engine.DLSCompute(x.data(), static_cast<std::int32_t>(x.size()), &count) <= 0)
      return state.SkipWithError("DLSCompute failed");
    benchmark::DoNotOptimize(count);
  }
  state.counters["points"] = count;
}
BENCHMARK(BM_DLSCompute)
    ->Apply(MinMax)
    ->ArgNames({"res", "phase"})
    ->Args({4, 512})
    ->Args({16, 128})
    ->Unit(benchmark::kMicrosecond);

template <class Creator>
void SingleBeam(benchmark::State& state) {
  EmulatorIgrams in;
  Creator creator;
  if (!in.Ok()) return state.SkipWithError("no interferograms");
  std::int32_t b = 0;
  std::uint32_t points = 0;
  for (auto _ : state) {
    SBeam* sb = creator.CreateSBeam(in.igram[b], in.scans.meta[b]);
    if (!sb) return state.SkipWithError("no single beam");
    points = sb->GetSize();
    sb->Release();
    b ^= 1;
  }
  std::int32_t type = -1;
  in.scans.meta[0]->GetInt(MKEY_SBEAM_LASSTD_TYPE, &type);
  state.counters["points"] = points;
  state.counters["std_type"] = type;
}
void BM_SBeam(benchmark::State& state) { SingleBeam<SBeamCreator>(state); }
void BM_MiniSBeam(benchmark::State& state) { SingleBeam<MiniSBeamCreator>(state); }
BENCHMARK(BM_SBeam)->Apply(MinMax)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MiniSBeam)->Apply(MinMax)->Unit(benchmark::kMicrosecond);

void BM_Spectrum(benchmark::State& state) {
  EmulatorIgrams in;
  if (!in.Ok()) return state.SkipWithError("no interferograms");
  SpectrumCreator sc;
  SBeamCreator sbc;
  Held<SBeam> bk(sbc.CreateSBeam(in.igram[0], in.scans.meta[0]));
  Held<SBeam> sample(sbc.CreateSBeam(in.igram[1], in.scans.meta[1]));
  if (!bk || !sample) return state.SkipWithError("no single beams");
  for (auto _ : state) {
    Spectrum* sp = sc.CreateSpectrum(bk.get(), sample.get(), SPECTRUM_TYPE_ABSORBANCE);
    if (!sp) return state.SkipWithError("no spectrum");
    sp->Release();
  }
  state.counters["points"] = bk->GetSize();
}
BENCHMARK(BM_Spectrum)->Apply(MinMax)->Unit(benchmark::kMicrosecond);

// --- re-gridding ---------------------------------------------------------------

// A single beam of 4096 points on the measured axis (laser 7630) onto the
// standard axis.
void Regridding(benchmark::State& state, bool spline) {
  const std::int32_t n = 4096;
  const UniformGrid from{0.0, 7630.0 * (n - 1) / n, n};
  const UniformGrid to{0.0, SBEAM_STANDARD_LASER_WAVENUMBER * (n - 1) / n, n};
  std::vector<double> src(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) src[static_cast<std::size_t>(i)] = 1.0 + std::sin(0.01 * i);
  std::vector<double> dst(src.size());
  std::unique_ptr<DLSdSplineCalc> calc;
  for (auto _ : state) {
    const std::int32_t r = spline ? SplineRegrid(calc, from, src.data(), to, dst.data())
                                  : LinearRegrid(from, src.data(), to, dst.data());
    if (r != 0) return state.SkipWithError("re-gridding failed");
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.counters["points"] = n;
}
void BM_LinearRegrid(benchmark::State& state) { Regridding(state, false); }
void BM_SplineRegrid(benchmark::State& state) { Regridding(state, true); }
BENCHMARK(BM_LinearRegrid)->Apply(MinMax)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplineRegrid)->Apply(MinMax)->Unit(benchmark::kMicrosecond);

// --- the whole host work of one scan ----------------------------------------------

using HostWork = BenchHostWork;

// Per-scan medians of a HostWork run, as counters (µs) and into `rep`.
void ReportHostWork(benchmark::State& state, BenchRep& rep, std::vector<HostWork::Times>& times,
                    std::int64_t missing) {
  struct Stage {
    const char* name;
    double (*get)(const HostWork::Times&);
  };
  const Stage stages[] = {
      {"median_us", [](const HostWork::Times& t) { return t.Total(); }},
      {"proc_median_us", [](const HostWork::Times& t) { return t.Total() - t.raw; }},
      {"raw_us", [](const HostWork::Times& t) { return t.raw; }},
      {"igram_us", [](const HostWork::Times& t) { return t.igram; }},
      {"sbeam_us", [](const HostWork::Times& t) { return t.sbeam; }},
      {"mini_us", [](const HostWork::Times& t) { return t.mini; }},
      {"spectrum_us", [](const HostWork::Times& t) { return t.spectrum; }},
      {"coadd_us", [](const HostWork::Times& t) { return t.coadd; }},
  };
  std::vector<double> v(times.size());
  for (const Stage& s : stages) {
    for (std::size_t i = 0; i < times.size(); ++i) v[i] = 1e6 * s.get(times[i]);
    const BenchPercentiles p = ComputePercentiles(v);
    state.counters[s.name] = p.median;
    rep.figures[s.name] = p.median;
    if (s.name == std::string("median_us")) {
      state.counters["p99_us"] = p.p99;
      rep.figures["p99_us"] = p.p99;
      rep.figures["mean_us"] = p.mean;
    }
  }
  state.counters["missing"] = static_cast<double>(missing);
  rep.figures["missing"] = static_cast<double>(missing);
}

// The whole host work of the emulator's scans, which alternate between the
// two recorded blocks as the emulator's do. Each iteration is timed on its
// own: the median (median_us, p99_us), from the interferogram on (proc_*:
// the processing proper, without the raw unpacking side branches) and per
// stage; with the heap allocations of the measured iterations. A fixed
// iteration count, so that every repetition measures the same number of
// scans and none is a trial run.
void BM_HostWorkPerScan(benchmark::State& state) {
  constexpr std::int32_t kColdScans = 4;
  EmulatorScans scans;
  if (!scans.Ok()) return state.SkipWithError("no scans");
  HostWork work(scans.raw[0], scans.meta[0]);
  if (!work.Ok()) return state.SkipWithError("no background");

  std::vector<HostWork::Times> times;
  times.reserve(1 << 16);
  std::int32_t scanNum = 0;
  std::int64_t missing = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::int32_t b = scanNum & 1;
    const std::uint64_t a0 = BenchAllocCounter::OnThisThread();
    HostWork::Times t;
    missing += work.Scan(scans.raw[b], scans.meta[b], scanNum, &t);
    state.SetIterationTime(t.Total());
    times.push_back(t);
    // The first scans grow the creators' working arrays and fill the
    // pools; the allocation count is that of the scans after them.
    if (scanNum >= kColdScans) allocs += BenchAllocCounter::OnThisThread() - a0;
    ++scanNum;
  }
  BenchRep rep;
  ReportHostWork(state, rep, times, missing);
  const double perScan = scanNum > kColdScans ? static_cast<double>(allocs) / (scanNum - kColdScans) : 0.0;
  state.counters["allocs_per_scan"] = perScan;
  rep.figures["allocs_per_scan"] = perScan;
  BenchRecord::Add("BM_HostWorkPerScan", std::move(rep));
}
BENCHMARK(BM_HostWorkPerScan)
    ->Iterations(2000)
    ->Apply(MinMax)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The same host work at resolutions 16, 8, 4 and 2 cm-1, each on two blocks
// of the emulated instrument's model sized for it: the scan after its
// centerburst scales with 1/resolution, the stretch before it stays. So the
// growth of every stage's cost with the interferogram's length stays in
// view (points: interferogram points).
struct SweepScans {
  explicit SweepScans(std::int32_t resolution) {
    constexpr std::int32_t kBeforeZpd = 575 * 24;  // crossings before the centerburst, 24 words each
    const auto base = static_cast<std::int32_t>(EmulatorBlocks::kWordCount);
    for (std::int32_t b = 0; b < 2; ++b) {
      InstrumentModel::Config c = EmulatorBlocks::BlockConfig(b);
      c.wordCount = kBeforeZpd + (base - kBeforeZpd) * 4 / resolution;
      InstrumentModel model(c);
      raw[b] = model.Status() == 0 ? BenchScans::NewRawWords(model.Words(), b) : nullptr;
      meta[b] = BenchScans::NewScanMeta(BenchScans::EmulatorSettings(), 1, 1);
      if (meta[b]) meta[b]->SetSettingInt(MKEY_GEN_RES, resolution);
    }
  }
  ~SweepScans() {
    for (std::int32_t b = 0; b < 2; ++b) {
      if (raw[b]) raw[b]->Release();
      if (meta[b]) meta[b]->Release();
    }
  }
  SweepScans(const SweepScans&) = delete;
  SweepScans& operator=(const SweepScans&) = delete;
  bool Ok() const { return raw[0] && raw[1] && meta[0] && meta[1]; }
  RawHwData* raw[2] = {};
  MetaVals* meta[2] = {};
};

void BM_ResolutionSweep(benchmark::State& state) {
  const auto resolution = static_cast<std::int32_t>(state.range(0));
  SweepScans scans(resolution);
  if (!scans.Ok()) return state.SkipWithError("no scans");
  HostWork work(scans.raw[0], scans.meta[0]);
  if (!work.Ok()) return state.SkipWithError("no background");
  std::vector<HostWork::Times> times;
  times.reserve(1 << 16);
  std::int32_t scanNum = 0;
  std::int64_t missing = 0;
  for (auto _ : state) {
    HostWork::Times t;
    missing += work.Scan(scans.raw[scanNum & 1], scans.meta[scanNum & 1], scanNum, &t);
    state.SetIterationTime(t.Total());
    times.push_back(t);
    ++scanNum;
  }
  BenchRep rep;
  ReportHostWork(state, rep, times, missing);
  std::int32_t status = 0;
  Held<Igram> ig(work.igramCreator.CreateIgram(scans.raw[0], scans.meta[0], &status));
  Held<SBeam> sb(ig ? work.sbeamCreator.CreateSBeam(ig.get(), scans.meta[0]) : nullptr);
  state.counters["words"] = static_cast<double>(scans.raw[0]->GetSize());
  state.counters["points"] = ig ? ig->GetSize() : 0;
  state.counters["sbeam_points"] = sb ? sb->GetSize() : 0;
  rep.figures["words"] = state.counters["words"];
  rep.figures["points"] = state.counters["points"];
  rep.figures["sbeam_points"] = state.counters["sbeam_points"];
  BenchRecord::Add("BM_ResolutionSweep/res:" + std::to_string(resolution), std::move(rep));
}
BENCHMARK(BM_ResolutionSweep)
    ->ArgName("res")
    ->Arg(16)
    ->Arg(8)
    ->Arg(4)
    ->Arg(2)
    ->Iterations(500)
    ->Apply(MinMax)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace nalto
