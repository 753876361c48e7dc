// Interferogram conversion per scan: the emulator's two blocks (instrument
// type 1, 512 phases, 64 taps) and an instrument model block of type 8 with a
// thermal detector (480 phases, 86 taps), converted in turn by one warm
// IgramCreator (interferogram, statistics, velocity curve). The resampling
// dot products of one emulator scan are also timed alone, point by point
// and batched.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "EmulatorBlocks.h"
#include "Igram.h"
#include "IgramCreator.h"
#include "InstrumentModel.h"
#include "KeyIds.h"
#include "MetaVals.h"
#include "RawHwData.h"
#include "ResamplingFilterIf.h"
#include "VelCurve.h"

namespace {

std::unique_ptr<RawHwData> IgcBenchRaw(const std::vector<std::int32_t>& w) {
  auto raw = std::make_unique<RawHwData>(static_cast<std::int32_t>(w.size()));
  raw->SetFromWords(w.data(), static_cast<std::uint32_t>(w.size()));
  raw->SetChannelPositions(1, 0);
  return raw;
}

std::vector<std::unique_ptr<RawHwData>> IgcBenchEmulatorBlocks() {
  std::vector<std::unique_ptr<RawHwData>> blocks;
  for (std::int32_t b = 0; b < EmulatorBlocks::kBlockCount; ++b) {
    const auto span = EmulatorBlocks::Block(b);
    blocks.push_back(IgcBenchRaw(std::vector<std::int32_t>(span.begin(), span.end())));
  }
  return blocks;
}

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

void IgcBenchScans(benchmark::State& state, std::vector<std::unique_ptr<RawHwData>>& blocks, std::int32_t type,
                   std::int32_t detector) {
  IgramCreator ic;
  MetaVals meta;
  meta.SetSettingInt(MKEY_HW_INSTR_TYPE, type);
  if (detector >= 0) meta.SetInt(MKEY_HW_ENGINE_INFO0, detector);
  std::uint32_t points = 0;
  for (auto& b : blocks) points = IgcBenchConvert(ic, b.get(), meta);  // warm
  if (points == 0) {
    state.SkipWithError("no interferogram");
    return;
  }
  std::size_t next = 0;
  for (auto _ : state) {
    points = IgcBenchConvert(ic, blocks[next].get(), meta);
    benchmark::DoNotOptimize(points);
    next = (next + 1) % blocks.size();
  }
  state.counters["points"] = points;
}

void BM_IgramCreatorEmulatorScan(benchmark::State& state) {
  static auto blocks = IgcBenchEmulatorBlocks();
  IgcBenchScans(state, blocks, 1, -1);
}
BENCHMARK(BM_IgramCreatorEmulatorScan)->Unit(benchmark::kMicrosecond);

void BM_IgramCreatorModelType8Scan(benchmark::State& state) {
  static auto blocks = [] {
    std::vector<std::unique_ptr<RawHwData>> b;
    const InstrumentModel model(InstrumentModel::DefaultConfig(8, 2));
    b.push_back(IgcBenchRaw(model.Words()));
    return b;
  }();
  IgcBenchScans(state, blocks, 8, 2);
}
BENCHMARK(BM_IgramCreatorModelType8Scan)->Unit(benchmark::kMicrosecond);

// The dot products of one emulator scan: its IR samples and point positions.
struct IgcBenchDots {
  const ResamplingFilterIf* filter = nullptr;
  std::vector<double> ir;
  std::vector<std::int32_t> t;
  std::vector<double> out;
};

const IgcBenchDots& IgcBenchEmulatorDots() {
  static const IgcBenchDots dots = [] {
    IgcBenchDots d;
    auto blocks = IgcBenchEmulatorBlocks();
    IgramCreator ic;
    MetaVals meta;
    meta.SetSettingInt(MKEY_HW_INSTR_TYPE, 1);
    RawHwData* raw = blocks[0].get();
    Igram* ig = ic.CreateIgram(raw, &meta, nullptr);
    if (!ig) return d;
    d.filter = ic.GetResampler();
    double* x = nullptr;
    ig->GetXAxis(&x);
    for (std::uint32_t k = 0; k < ig->GetSize(); ++k)
      d.t.push_back(static_cast<std::int32_t>(std::lround(x[k] * d.filter->Phases())));
    ig->Release();
    const std::int32_t s = static_cast<std::int32_t>(raw->GetSize()) / 2;
    for (std::int32_t i = 0; i < s; ++i) d.ir.push_back(raw->GetSecondChannel(i));
    d.out.resize(d.t.size());
    return d;
  }();
  return dots;
}

void BM_ResamplerEmulatorScanPointByPoint(benchmark::State& state) {
  const IgcBenchDots& d = IgcBenchEmulatorDots();
  if (!d.filter) {
    state.SkipWithError("no interferogram");
    return;
  }
  std::vector<double> out(d.t.size());
  for (auto _ : state) {
    for (std::size_t k = 0; k < d.t.size(); ++k) out[k] = d.filter->Evaluate(d.ir.data(), d.t[k]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["points"] = static_cast<double>(d.t.size());
}
BENCHMARK(BM_ResamplerEmulatorScanPointByPoint)->Unit(benchmark::kMicrosecond);

void BM_ResamplerEmulatorScanBatched(benchmark::State& state) {
  const IgcBenchDots& d = IgcBenchEmulatorDots();
  if (!d.filter) {
    state.SkipWithError("no interferogram");
    return;
  }
  std::vector<double> out(d.t.size());
  for (auto _ : state) {
    d.filter->EvaluateBatch(d.ir.data(), d.ir.size(), d.t.data(), d.t.size(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["points"] = static_cast<double>(d.t.size());
  state.counters["MAC_per_ns"] = benchmark::Counter(static_cast<double>(d.t.size()) * d.filter->Taps() * 1e-9,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ResamplerEmulatorScanBatched)->Unit(benchmark::kMicrosecond);

}  // namespace
