// Reprocessing of a recorded series (what `nalto reprocess` runs): scans per
// second at 1, 2 and 4 workers, each worker with its own processing
// context. The series is written once into a temporary directory from the
// emulated instrument's two recorded blocks with its settings, as `nalto
// record` writes a series; each iteration processes all of it, files read
// from the page cache included.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "BenchRecord.h"
#include "BenchScans.h"
#include "BenchStatsRegistration.h"
#include "DataFiles.h"
#include <nalto/DataTypes.h>
#include <nalto/KeyIds.h>
#include <nalto/KeyTable.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include "RecordedSettings.h"
#include "ReprocessEngine.h"

namespace nalto {

namespace {

constexpr std::int32_t kSeriesFiles = 240;  // 60 groups of 4
constexpr std::int32_t kCoadds = 4;

// The recorded series: background0000_Raw.bin ... with
// backgroundsettings.txt, removed at exit.
struct RecordedSeries {
  RecordedSeries() {
    char pattern[] = "/tmp/nalto_reprocess_bench_XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir = pattern;
    std::vector<RecordedSettings::Entry> entries;
    MetaVals& settings = BenchScans::EmulatorSettings();
    for (const auto& e : settings.GetList().Entries()) {
      const char* name = KeyTable::NameOf(e.key);
      const bool hardware = name && std::string(name).rfind("MKEY_HW_", 0) == 0;
      if (KeyIsSystem(e.key) || (KeyIsStatus(e.key) && !hardware)) continue;
      std::int32_t iv = 0;
      float fv = 0;
      double dv = 0;
      if (e.val.type == KVT_INT && settings.GetInt(e.key, &iv) == 0) entries.push_back({e.key, double(iv)});
      if (e.val.type == KVT_FLOAT && settings.GetFloat(e.key, &fv) == 0)
        entries.push_back({e.key, double(fv)});
      if (e.val.type == KVT_DOUBLE && settings.GetDouble(e.key, &dv) == 0) entries.push_back({e.key, dv});
    }
    std::ofstream(dir + "/backgroundsettings.txt") << RecordedSettings::Format(entries);
    for (std::int32_t i = 0; i < kSeriesFiles; ++i) {
      RawHwData* raw = BenchScans::NewRawBlock(i % 2, i);
      char name[64];
      std::snprintf(name, sizeof name, "/background%04d_Raw.bin", i);
      const bool saved = raw && SaveDataToName(raw, (dir + name).c_str(), DATAFILE_BINARY) == 0;
      if (raw) raw->Release();
      if (!saved) return;
    }
    ok = true;
  }
  ~RecordedSeries() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  FileCollectInfo Info() const {
    FileCollectInfo f = GetDefaultFileCollectInfo();
    std::snprintf(f.m_szDirectory, sizeof f.m_szDirectory, "%s", dir.c_str());
    std::snprintf(f.m_szBaseName, sizeof f.m_szBaseName, "background");
    std::snprintf(f.m_szSuffix, sizeof f.m_szSuffix, "_Raw.bin");
    f.m_nFirstIndex = 0;
    f.m_nLastIndex = kSeriesFiles - 1;
    f.m_nDigits = 4;
    f.m_nFormat = FCI_FORMAT_DETECT;
    return f;
  }
  std::string dir;
  bool ok = false;
};

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

const RecordedSeries& Series() {
  static const RecordedSeries series;
  return series;
}

void BM_Reprocess(benchmark::State& state) {
  const auto workers = static_cast<std::int32_t>(state.range(0));
  const RecordedSeries& series = Series();
  if (!series.ok) return state.SkipWithError("the series could not be written");
  ReprocessEngine engine;
  if (engine.AddSeries(series.Info()) < 0) return state.SkipWithError(engine.Error().c_str());
  ReprocessEngine::Settings settings;
  settings.coadds = kCoadds;
  // A first pass warms the pools and the page cache.
  if (engine.Run(settings, workers) != ReprocessEngine::kOk)
    return state.SkipWithError(engine.Error().c_str());
  std::int64_t scans = 0;
  double cpu = 0.0, workerWall = 0.0, workerCpu = 0.0, workerWait = 0.0, run = 0.0, wall = 0.0, late = 0.0;
  for (auto _ : state) {
    const double c0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (engine.Run(settings, workers) != ReprocessEngine::kOk)
      return state.SkipWithError(engine.Error().c_str());
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ProcessCpuSeconds() - c0;
    run += engine.RunSeconds();
    late += engine.WorkerStartSeconds();
    scans += engine.ScansProcessed();
    workerWall += engine.WorkerSeconds();
    workerCpu += engine.WorkerCpuSeconds();
    workerWait += engine.WorkerCpuWaitSeconds();
  }
  // The share of the workers' time off their CPU, and of it the wait for a
  // CPU (the rest: blocked, e.g. on a lock, or in a virtual machine the
  // time its host gave the CPU to others). On a busy machine the wait is the
  // other work's, and the wall-clock rates include it.
  state.counters["off_cpu_pct"] = workerWall > 0 ? 100.0 * (1.0 - workerCpu / workerWall) : 0.0;
  // The share of the workers' time in a Run with no group left for them
  // (the last groups finishing one by one).
  state.counters["no_group_pct"] = run > 0 ? 100.0 * (1.0 - workerWall / (workers * run)) : 0.0;
  // Of it, the time before a worker started (its thread's wake-up).
  state.counters["start_pct"] = run > 0 ? 100.0 * late / (workers * run) : 0.0;
  state.counters["cpu_wait_pct"] = workerWall > 0 ? 100.0 * workerWait / workerWall : 0.0;
  // The CPU all threads spent per scan: what a scan costs a core, whatever
  // else the machine runs meanwhile (wall-clock rates on a shared machine
  // also show how much CPU the other work left over).
  state.counters["cpu_us_per_scan"] = scans > 0 ? 1e6 * cpu / static_cast<double>(scans) : 0.0;
  // Of it, the workers' own CPU (without the process's other threads).
  state.counters["worker_cpu_us"] = scans > 0 ? 1e6 * workerCpu / static_cast<double>(scans) : 0.0;
  state.counters["scans_per_cpu_s"] = cpu > 0 ? static_cast<double>(scans) / cpu : 0.0;
  state.counters["scans_per_s"] = benchmark::Counter(static_cast<double>(scans), benchmark::Counter::kIsRate);
  state.counters["per_worker"] =
      benchmark::Counter(static_cast<double>(scans) / workers, benchmark::Counter::kIsRate);
  state.counters["workers"] = workers;
  // For the summary: one record per repetition (the iteration count is
  // fixed, so each call of this function is one repetition).
  BenchRep rep;
  rep.figures["scans_per_s"] = wall > 0 ? static_cast<double>(scans) / wall : 0.0;
  rep.figures["scans_per_cpu_s"] = cpu > 0 ? static_cast<double>(scans) / cpu : 0.0;
  rep.figures["cpu_us_per_scan"] = scans > 0 ? 1e6 * cpu / static_cast<double>(scans) : 0.0;
  rep.figures["off_cpu_pct"] = state.counters["off_cpu_pct"].value;
  rep.figures["no_group_pct"] = state.counters["no_group_pct"].value;
  BenchRecord::Add("BM_Reprocess/workers:" + std::to_string(workers), std::move(rep));
}
BENCHMARK(BM_Reprocess)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->Iterations(40)
    ->Apply(MinMax)
    ->Unit(benchmark::kMillisecond);

// The speed-up of 2 and 4 workers over 1, from runs side by side: each
// iteration processes the series once with each worker count, in an order
// that turns from one iteration to the next, so that the three see the same
// machine (on a shared machine the rate of a run minutes later is no fair
// base). One engine serves all three; its threads are made in the first
// pass.
void BM_ReprocessSpeedup(benchmark::State& state) {
  const RecordedSeries& series = Series();
  if (!series.ok) return state.SkipWithError("the series could not be written");
  ReprocessEngine engine;
  if (engine.AddSeries(series.Info()) < 0) return state.SkipWithError(engine.Error().c_str());
  ReprocessEngine::Settings settings;
  settings.coadds = kCoadds;
  constexpr std::int32_t kCounts[] = {1, 2, 4};
  for (std::int32_t w : kCounts)
    if (engine.Run(settings, w) != ReprocessEngine::kOk) return state.SkipWithError(engine.Error().c_str());
  double seconds[3] = {}, run[3] = {}, workerWall[3] = {}, workerCpu[3] = {}, late[3] = {};
  std::int64_t scans[3] = {};
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t i = (turn + k) % 3;
      const auto t0 = std::chrono::steady_clock::now();
      if (engine.Run(settings, kCounts[i]) != ReprocessEngine::kOk)
        return state.SkipWithError(engine.Error().c_str());
      seconds[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      scans[i] += engine.ScansProcessed();
      run[i] += engine.RunSeconds();
      workerWall[i] += engine.WorkerSeconds();
      workerCpu[i] += engine.WorkerCpuSeconds();
      late[i] += engine.WorkerStartSeconds();
    }
    ++turn;
  }
  double rate[3] = {};
  for (std::size_t i = 0; i < 3; ++i) rate[i] = seconds[i] > 0 ? static_cast<double>(scans[i]) / seconds[i] : 0.0;
  state.counters["scans_per_s_1"] = rate[0];
  state.counters["scans_per_s_2"] = rate[1];
  state.counters["scans_per_s_4"] = rate[2];
  state.counters["speedup_2"] = rate[0] > 0 ? rate[1] / rate[0] : 0.0;
  state.counters["speedup_4"] = rate[0] > 0 ? rate[2] / rate[0] : 0.0;
  // Where 4 workers fall short of 4 x 1: the workers' CPU per scan against
  // one worker's, their time off a CPU, with no group left, and before they
  // started.
  auto perScan = [&](std::size_t i) { return scans[i] > 0 ? 1e6 * workerCpu[i] / static_cast<double>(scans[i]) : 0.0; };
  state.counters["worker_cpu_us_1"] = perScan(0);
  state.counters["worker_cpu_us_4"] = perScan(2);
  state.counters["off_cpu_pct_4"] = workerWall[2] > 0 ? 100.0 * (1.0 - workerCpu[2] / workerWall[2]) : 0.0;
  state.counters["no_group_pct_4"] = run[2] > 0 ? 100.0 * (1.0 - workerWall[2] / (4 * run[2])) : 0.0;
  state.counters["start_pct_4"] = run[2] > 0 ? 100.0 * late[2] / (4 * run[2]) : 0.0;
  BenchRep rep;
  for (const char* name : {"scans_per_s_1", "scans_per_s_2", "scans_per_s_4", "speedup_2", "speedup_4",
                           "worker_cpu_us_1", "worker_cpu_us_4", "off_cpu_pct_4", "no_group_pct_4", "start_pct_4"})
    rep.figures[name] = state.counters[name].value;
  BenchRecord::Add("BM_ReprocessSpeedup", std::move(rep));
}
BENCHMARK(BM_ReprocessSpeedup)->UseRealTime()->Iterations(12)->Apply(MinMax)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace nalto
