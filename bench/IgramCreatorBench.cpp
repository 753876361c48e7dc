// Interferogram conversion beside the emulator's: an instrument model block
// of type 8 with a thermal detector (480 phases, 86 taps), converted by one
// warm IgramCreator (interferogram, statistics, velocity curve). And the
// resampling dot products of one emulator scan evaluated point by point, to
// set beside the batched evaluation of BM_Resampler/phases:512/kind:2.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "BenchScans.h"
#include <nalto/Igram.h>
#include "IgramCreator.h"
#include "InstrumentModel.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include "ResamplingFilterIf.h"
#include <nalto/VelCurve.h>

namespace nalto {

namespace {

// One conversion as the filter task makes it; the interferogram's point
// count, or 0.
std::uint32_t IgcBenchConvert(IgramCreator& ic, RawHwData* raw, MetaVals& meta) {
  std::int32_t status = 0;
  Igram* ig = ic.CreateIgram(raw, &meta, &status);
  const std::uint32_t points = ig ? ig->GetSize() : 0;
  if (ig) ig->Release();
  if (VelCurve* vc = ic.MakeVelCurve(ic.GetDirection() ? 1 : 2)) vc->Release();
  return points;
}

void BM_IgramCreatorModelType8Scan(benchmark::State& state) {
  static const InstrumentModel model(InstrumentModel::DefaultConfig(8, 2));
  RawHwData* raw = BenchScans::NewRawWords(model.Words(), 0);
  if (!raw) return state.SkipWithError("no raw block");
  IgramCreator ic;
  MetaVals meta;
  meta.SetSettingInt(MKEY_HW_INSTR_TYPE, 8);
  meta.SetInt(MKEY_HW_ENGINE_INFO0, 2);
  std::uint32_t points = IgcBenchConvert(ic, raw, meta);  // warm
  if (points == 0) {
    raw->Release();
    return state.SkipWithError("no interferogram");
  }
  for (auto _ : state) {
    points = IgcBenchConvert(ic, raw, meta);
    benchmark::DoNotOptimize(points);
  }
  raw->Release();
  state.counters["points"] = points;
}
BENCHMARK(BM_IgramCreatorModelType8Scan)->Unit(benchmark::kMicrosecond);

// The dot products of one emulator scan: its IR samples and the fine
// positions of its interferogram's points.
struct IgcBenchDots {
  const ResamplingFilterIf* filter = nullptr;
  std::vector<double> ir;
  std::vector<std::int32_t> t;
};

const IgcBenchDots& IgcBenchEmulatorDots() {
  static const IgcBenchDots dots = [] {
    IgcBenchDots d;
    RawHwData* raw = BenchScans::NewRawBlock(0, 0);
    MetaVals* meta = BenchScans::NewScanMeta(BenchScans::EmulatorSettings(), 1, 1);
    IgramCreator ic;
    if (Igram* ig = raw && meta ? ic.CreateIgram(raw, meta, nullptr) : nullptr) {
      const std::int32_t s = static_cast<std::int32_t>(raw->GetSize()) / 2;
      for (std::int32_t i = 0; i < s; ++i) d.ir.push_back(raw->GetSecondChannel(i));
      const ResamplingFilterIf* f = ic.GetResampler();
      double* x = nullptr;
      ig->GetXAxis(&x);
      for (std::uint32_t k = 0; x && k < ig->GetSize(); ++k) {
        const auto q = static_cast<std::int32_t>(std::lround(x[k] * f->Phases()));
        if (f->Covers(q, d.ir.size())) d.t.push_back(q);
      }
      if (!d.t.empty()) d.filter = f;
      ig->Release();
    }
    if (meta) meta->Release();
    if (raw) raw->Release();
    return d;
  }();
  return dots;
}

void BM_ResamplerEmulatorScanPointByPoint(benchmark::State& state) {
  const IgcBenchDots& d = IgcBenchEmulatorDots();
  if (!d.filter) return state.SkipWithError("no interferogram");
  std::vector<double> out(d.t.size());
  for (auto _ : state) {
    for (std::size_t k = 0; k < d.t.size(); ++k) out[k] = d.filter->Evaluate(d.ir.data(), d.t[k]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["points"] = static_cast<double>(d.t.size());
}
BENCHMARK(BM_ResamplerEmulatorScanPointByPoint)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace nalto
