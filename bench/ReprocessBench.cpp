// Reprocessing of a recorded series (what `nalto reprocess` runs): scans per
// second at 1, 2 and 4 workers, each worker with its own processing
// context. The series is written once into a temporary directory from the
// emulated instrument's two recorded blocks with its settings, as `nalto
// record` writes a series; each iteration processes all of it, files read
// from the page cache included.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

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
  double cpu = 0.0, workerWall = 0.0, workerCpu = 0.0, workerWait = 0.0;
  for (auto _ : state) {
    const double c0 = ProcessCpuSeconds();
    if (engine.Run(settings, workers) != ReprocessEngine::kOk)
      return state.SkipWithError(engine.Error().c_str());
    cpu += ProcessCpuSeconds() - c0;
    scans += engine.ScansProcessed();
    workerWall += engine.WorkerSeconds();
    workerCpu += engine.WorkerCpuSeconds();
    workerWait += engine.WorkerCpuWaitSeconds();
  }
  // The share of the workers' time off their CPU, and of it the wait for a
  // CPU (the rest: blocked, e.g. on a lock). On a busy machine the wait is
  // the other work's, and the wall-clock rates include it.
  state.counters["off_cpu_pct"] = workerWall > 0 ? 100.0 * (1.0 - workerCpu / workerWall) : 0.0;
  state.counters["cpu_wait_pct"] = workerWall > 0 ? 100.0 * workerWait / workerWall : 0.0;
  // The CPU all threads spent per scan: what a scan costs a core, whatever
  // else the machine runs meanwhile (wall-clock rates on a shared machine
  // also show how much CPU the other work left over).
  state.counters["cpu_us_per_scan"] = scans > 0 ? 1e6 * cpu / static_cast<double>(scans) : 0.0;
  state.counters["scans_per_cpu_s"] = cpu > 0 ? static_cast<double>(scans) / cpu : 0.0;
  state.counters["scans_per_s"] = benchmark::Counter(static_cast<double>(scans), benchmark::Counter::kIsRate);
  state.counters["per_worker"] =
      benchmark::Counter(static_cast<double>(scans) / workers, benchmark::Counter::kIsRate);
  state.counters["workers"] = workers;
}
BENCHMARK(BM_Reprocess)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Apply(MinMax)
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace nalto
