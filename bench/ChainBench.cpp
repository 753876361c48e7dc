// The whole host chain as the data manager runs it with every node active:
// end-to-end latency from the collector's scan post to the last
// notification of the scan, throughput, the CPU time the chain spends per
// scan (all threads of the process) and its heap allocations per scan once
// the pools are warm.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BenchAllocCounter.h"
#include "BenchChain.h"
#include "BenchHostWork.h"
#include "BenchOptions.h"
#include "BenchRecord.h"
#include "BenchStats.h"
#include "BenchStatsRegistration.h"
#include "BenchThreadCpu.h"
#include <nalto/DQueue.h>
#include <nalto/DataTypes.h>

namespace nalto {

namespace {

// What a scan must have delivered for every node to have run on it: the raw
// unpacking, the interferogram with its velocity curve, both single beams,
// the spectrum and the (partial) coadd.
constexpr std::uint32_t kEveryNode =
    DATATYPE_RAWHWDATA | DATATYPE_RAWIGRAM | DATATYPE_RAWLASER | DATATYPE_RAWENCODER | DATATYPE_IGRAM |
    DATATYPE_VELCURVE | DATATYPE_SBEAM | DATATYPE_MINISBEAM | DATATYPE_SPECTRUM | DATATYPE_METAVALS;
// Scans before a measurement: enough for a complete coadd (the emulator's
// coadd count is 140), so that every pooled object and every list has met
// the largest scan once.
std::int32_t WarmupScans() { return BenchChain::CoaddCount() + 20; }
// Scans in flight during the first part of a full-rate warm-up.
constexpr std::int32_t kWarmupInFlight = 4;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double WallSeconds() { return 1e-9 * static_cast<double>(BenchNowNs()); }

// Readings taken at the start and at the end of a measured stretch.
struct Window {
  void Start() {
    threads = BenchThreadTimesByName();
    cpu = ProcessCpuSeconds();
    wall = WallSeconds();
    allocs = BenchAllocCounter::Total();
  }
  void Stop() {
    cpu = ProcessCpuSeconds() - cpu;
    wall = WallSeconds() - wall;
    allocs = BenchAllocCounter::Total() - allocs;
    for (const auto& [name, t] : BenchThreadTimesByName()) {
      BenchThreadTimes& d = threads[name];  // zero for a thread that started since
      d = {t.runNs - d.runNs, t.waitNs - d.waitNs, t.slices - d.slices};
    }
  }
  double cpu = 0.0;
  double wall = 0.0;
  std::uint64_t allocs = 0;
  std::map<std::string, BenchThreadTimes> threads;  // by thread name
};

// The benchmark's own threads; every other thread but the data manager's is
// a filter's (or a pool's) and belongs to the chain's work. The main
// thread carries the program's name, whatever the binary is called.
bool IsBenchThread(const std::string& name) {
  static const std::string main = BenchMainThreadName();
  return name == "bench receiver" || name == "BenchCollector" || name == main;
}

// The chain's threads (every one but the benchmark's), for sampling its CPU
// scan by scan.
std::vector<int> ChainThreadIds() {
  std::vector<int> tids;
  for (const BenchThreadId& t : BenchThreadIds())
    if (!IsBenchThread(t.name)) tids.push_back(t.tid);
  return tids;
}

// The chain threads' CPU per scan, sampled scan by scan (one scan in flight
// at a time): median and 99th percentile of the scans, microseconds.
void ReportCpuPerScan(benchmark::State& state, BenchRep& rep, const BenchChain& chain, std::int32_t first,
                      std::int32_t last) {
  std::vector<double> us;
  for (std::int32_t n = first; n < last; ++n)
    if (chain.CpuNs(n) >= 0) us.push_back(1e-3 * static_cast<double>(chain.CpuNs(n)));
  if (us.empty()) return;
  const BenchPercentiles p = ComputePercentiles(us);
  const std::pair<const char*, double> figures[] = {{"cpu_chain_median_us", p.median},
                                                    {"cpu_chain_p99_us", p.p99}};
  for (const auto& [name, v] : figures) {
    state.counters[name] = v;
    rep.figures[name] = v;
  }
}

// The same conversions on one thread, run right after a repetition on the
// processor the data manager's thread ran on: the chain's CPU is set
// against the work on the same processor at the same minute (a virtual
// machine's processors differ, and each from one minute to the next).
void ReportConversionsOnDmCpu(benchmark::State& state, BenchRep& rep) {
  int cpu = -1;
  for (const BenchThreadId& t : BenchThreadIds())
    if (t.name == "DataManager") cpu = BenchThreadLastCpu(t.tid);
  const double conv = cpu >= 0 ? BenchConversionsOnCpu(cpu, 300, 20) : 0.0;
  if (conv <= 0.0) return;
  const std::pair<const char*, double> figures[] = {
      {"conv_dm_cpu_us", conv},
      {"cpu_ratio_dm_cpu", rep.figures["cpu_us_per_scan"] / conv},
      {"host_over_conv_dm_cpu", rep.figures["cpu_chain_median_us"] / conv}};
  for (const auto& [name, v] : figures) {
    state.counters[name] = v;
    rep.figures[name] = v;
  }
}

// The CPU of a stretch per scan: the whole process, the data manager's
// thread, the filter threads together, the chain's threads (those two
// together: where the chain's work runs, whichever thread makes a step) and
// the benchmark's own threads (collector, receiver, main); and per thread name ("cpu:<name>", only in
// the record). Of the chain's threads (all but the benchmark's): the times
// they were put on a CPU per scan and the time they waited for one.
void ReportCpu(benchmark::State& state, BenchRep& rep, const Window& w, std::int32_t scans) {
  double dm = 0.0, filters = 0.0, bench = 0.0, slices = 0.0, waitUs = 0.0;
  for (const auto& [name, t] : w.threads) {
    const double us = 1e-3 * static_cast<double>(t.runNs) / scans;
    rep.figures["cpu:" + name] = us;
    rep.figures["slices:" + name] = static_cast<double>(t.slices) / scans;
    if (!IsBenchThread(name)) {
      slices += static_cast<double>(t.slices) / scans;
      waitUs += 1e-3 * static_cast<double>(t.waitNs) / scans;
    }
    if (name == "DataManager")
      dm += us;
    else if (IsBenchThread(name))
      bench += us;
    else
      filters += us;
  }
  const std::pair<const char*, double> figures[] = {
      {"cpu_us_per_scan", 1e6 * w.cpu / scans},
      {"cpu_dm_us", dm},
      {"cpu_filters_us", filters},
      {"cpu_chain_us", dm + filters},
      {"cpu_bench_us", bench},
      {"chain_slices_per_scan", slices},
      {"chain_wait_us", waitUs},
      {"cpu_percent", 100.0 * w.cpu / w.wall},
      {"allocs_per_scan", static_cast<double>(w.allocs) / scans}};
  for (const auto& [name, v] : figures) {
    state.counters[name] = v;
    rep.figures[name] = v;
  }
}

// Latency figures (ms) and the number of scans that missed an object.
void ReportScans(benchmark::State& state, BenchRep& rep, const BenchChain& chain, std::int32_t first,
                 std::int32_t last) {
  std::int32_t incomplete = 0;
  for (std::int32_t n = first; n < last; ++n) {
    if ((chain.DeliveredTypes(n) & kEveryNode) != kEveryNode) ++incomplete;
    rep.latMs.push_back(1e-6 * static_cast<double>(chain.LatencyNs(n)));
  }
  std::vector<double> lat = rep.latMs;
  const BenchPercentiles p = ComputePercentiles(lat);
  const std::pair<const char*, double> figures[] = {
      {"incomplete", incomplete}, {"lat_median_ms", p.median}, {"lat_mean_ms", p.mean},
      {"lat_p99_ms", p.p99},      {"lat_max_ms", p.max},       {"scans", static_cast<double>(last - first)}};
  for (const auto& [name, v] : figures) {
    state.counters[name] = v;
    rep.figures[name] = v;
  }
}

// Posts `count` scans keeping at most `inFlight` in the chain: the next one
// goes as soon as one is delivered.
bool RunScans(BenchChain& chain, std::int32_t count, std::int32_t inFlight) {
  const std::int32_t target = chain.Posted() + count;
  while (chain.Posted() < target) {
    if (!chain.WaitFinished(chain.Posted() - inFlight + 1)) return false;
    if (chain.Post() < 0) return false;
  }
  return chain.WaitFinished(target);
}

// Scans posted as fast as the chain takes them. With one in flight each
// scan is posted the moment the previous one is delivered, so no scan
// waits behind another; with more, the filters work on several scans at
// once and a scan may wait for its predecessor at a filter.
void BM_ChainFullRate(benchmark::State& state) {
  const auto inFlight = static_cast<std::int32_t>(state.range(0));
  const std::int32_t scans = BenchOptions::Get().chainScans;
  BenchChain chain;
  if (!chain.Ready()) return state.SkipWithError(chain.Error());
  for (auto _ : state) {
    // The pools grow to the largest number of objects ever alive at once,
    // which at full rate depends on how the threads happen to interleave.
    // Warming up with more scans in flight than are measured takes them
    // past that high-water mark first, so that the measured stretch is the
    // steady state.
    if (!RunScans(chain, WarmupScans(), std::max(inFlight, kWarmupInFlight)) ||
        !RunScans(chain, WarmupScans(), inFlight))
      return state.SkipWithError("warm-up stalled");
    const std::int32_t first = chain.Posted();
    // Scan by scan only with one in flight: with more, scans share the
    // stretch between two finishing.
    if (inFlight == 1) chain.SampleCpu(ChainThreadIds());
    Window w;
    w.Start();
    if (!RunScans(chain, scans, inFlight)) return state.SkipWithError("chain stalled");
    w.Stop();
    chain.SampleCpu({});
    state.SetIterationTime(w.wall / scans);
    BenchRep rep;
    ReportScans(state, rep, chain, first, chain.Posted());
    ReportCpu(state, rep, w, scans);
    ReportCpuPerScan(state, rep, chain, first, chain.Posted());
    if (inFlight == 1) ReportConversionsOnDmCpu(state, rep);
    state.counters["scans_per_s"] = scans / w.wall;
    rep.figures["scans_per_s"] = scans / w.wall;
    BenchRecord::Add("BM_ChainFullRate/inflight:" + std::to_string(inFlight), std::move(rep));
  }
}
// Repetitions: --benchmark_repetitions (scripts/bench.sh: 5); each
// repetition builds its own chain.
BENCHMARK(BM_ChainFullRate)
    ->ArgName("inflight")
    ->Arg(1)
    ->Arg(3)
    ->Iterations(1)
    ->Apply(MinMax)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One scan every period_ms: 500 ms is the emulated instrument's rate, with
// every thread of the chain idle between scans (--idle_scans per
// repetition); 50 ms is short enough for many scans per repetition
// (--paced_scans) and long enough that each scan still meets idle threads
// and cold caches, so its 99th percentile comes from hundreds of scans that
// pay the cold start.
void BM_ChainPaced(benchmark::State& state) {
  const auto periodMs = static_cast<std::int32_t>(state.range(0));
  const std::int32_t scans = periodMs >= 500 ? BenchOptions::Get().idleScans : BenchOptions::Get().pacedScans;
  const auto period = std::chrono::milliseconds(periodMs);
  BenchChain chain;
  if (!chain.Ready()) return state.SkipWithError(chain.Error());
  for (auto _ : state) {
    if (!RunScans(chain, WarmupScans(), 1)) return state.SkipWithError("warm-up stalled");
    const std::int32_t first = chain.Posted();
    chain.SampleCpu(ChainThreadIds());
    Window w;
    w.Start();
    auto next = std::chrono::steady_clock::now();
    for (std::int32_t i = 0; i < scans; ++i) {
      next += period;
      std::this_thread::sleep_until(next);
      if (chain.Post() < 0) return state.SkipWithError("could not post");
    }
    if (!chain.WaitFinished(chain.Posted())) return state.SkipWithError("chain stalled");
    w.Stop();
    chain.SampleCpu({});
    state.SetIterationTime(w.wall / scans);
    BenchRep rep;
    ReportScans(state, rep, chain, first, chain.Posted());
    ReportCpu(state, rep, w, scans);
    ReportCpuPerScan(state, rep, chain, first, chain.Posted());
    BenchRecord::Add("BM_ChainPaced/period_ms:" + std::to_string(periodMs), std::move(rep));
  }
}
BENCHMARK(BM_ChainPaced)
    ->ArgName("period_ms")
    ->Arg(50)
    ->Arg(500)
    ->Iterations(1)
    ->Apply(MinMax)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The emulated instrument's own collector scanning continuously (one scan
// per 500 ms) with every node active: the share of one core the whole
// process uses, over the measured seconds.
void BM_EmulatorCollection(benchmark::State& state) {
  const std::int32_t seconds = BenchOptions::Get().collectSeconds;
  BenchChain chain(BenchChain::Source::Emulator);
  if (!chain.Ready()) return state.SkipWithError(chain.Error());
  for (auto _ : state) {
    // A few scans in the default collect first, so that the pools are warm.
    const std::int32_t start = chain.Finished();
    if (!chain.WaitFinished(start + 4, 5000)) return state.SkipWithError("no scans");
    const std::int32_t first = chain.Finished();
    Window w;
    w.Start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    w.Stop();
    const std::int32_t scans = chain.Finished() - first;
    state.SetIterationTime(w.wall);
    BenchRep rep;
    rep.figures["scans"] = scans;
    rep.figures["cpu_percent"] = 100.0 * w.cpu / w.wall;
    rep.figures["allocs_per_scan"] = scans > 0 ? static_cast<double>(w.allocs) / scans : 0.0;
    for (const auto& [name, v] : rep.figures) state.counters[name] = v;
    BenchRecord::Add("BM_EmulatorCollection", std::move(rep));
  }
}
BENCHMARK(BM_EmulatorCollection)
    ->Iterations(1)
    ->Apply(MinMax)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The platform's floor under the chain's latency: one round trip of a
// message between two threads through two queues, each thread asleep in
// its queue until the message comes (every filter node of a scan costs one
// such round trip between the data manager and the filter). Arg 0: back to
// back; arg N: one round trip every N ms, so that both threads have been
// idle for a while, as between the scans of a collection.
void BM_QueueRoundTrip(benchmark::State& state) {
  const auto pauseMs = static_cast<std::int32_t>(state.range(0));
  const std::int32_t trips = pauseMs == 0 ? 2000 : 40;
  DQueue request;
  DQueue reply;
  std::thread peer([&] {
    for (;;) {
      std::uint8_t r = 0;
      void* m = request.Pend(0, &r);
      if (!m) continue;
      reply.Post(m);
      if (reinterpret_cast<std::uintptr_t>(m) == 2) return;
    }
  });
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(trips));
  for (auto _ : state) {
    for (std::int32_t i = 0; i < trips; ++i) {
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      const std::int64_t t0 = BenchNowNs();
      request.Post(reinterpret_cast<void*>(std::uintptr_t{1}));
      std::uint8_t r = 0;
      while (!reply.Pend(0, &r)) {
      }
      lat.push_back(1e-3 * static_cast<double>(BenchNowNs() - t0));
    }
  }
  request.Post(reinterpret_cast<void*>(std::uintptr_t{2}));
  std::uint8_t r = 0;
  while (!reply.Pend(0, &r)) {
  }
  peer.join();
  const BenchPercentiles p = ComputePercentiles(lat);
  state.SetIterationTime(1e-6 * p.mean * trips);
  state.counters["rt_median_us"] = p.median;
  state.counters["rt_p99_us"] = p.p99;
  BenchRep rep;
  rep.figures["rt_median_us"] = p.median;
  rep.figures["rt_p99_us"] = p.p99;
  BenchRecord::Add("BM_QueueRoundTrip/pause_ms:" + std::to_string(pauseMs), std::move(rep));
}
BENCHMARK(BM_QueueRoundTrip)
    ->ArgName("pause_ms")
    ->Arg(0)
    ->Arg(50)
    ->Iterations(1)
    ->Apply(MinMax)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace nalto
