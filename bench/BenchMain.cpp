// The benchmark program: Google Benchmark's console output for every
// benchmark, then a summary: the conversions, the FFT adapter beside FFTW3
// and the performance targets with their verdicts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchAllocCounter.h"
#include "BenchOptions.h"

BenchOptions& BenchOptions::Get() {
  static BenchOptions options;
  return options;
}

bool BenchOptions::Parse(int* argc, char** argv) {
  struct Flag {
    const char* name;
    std::int32_t* value;
  };
  BenchOptions& o = Get();
  const Flag flags[] = {{"--chain_scans=", &o.chainScans},
                        {"--paced_scans=", &o.pacedScans},
                        {"--collect_seconds=", &o.collectSeconds}};
  int out = 1;
  bool ok = true;
  for (int i = 1; i < *argc; ++i) {
    bool mine = false;
    for (const Flag& f : flags) {
      const std::size_t n = std::strlen(f.name);
      if (std::strncmp(argv[i], f.name, n) != 0) continue;
      mine = true;
      char* end = nullptr;
      const long v = std::strtol(argv[i] + n, &end, 10);
      if (end == argv[i] + n || *end != '\0' || v < 1 || v > 100000) {
        std::fprintf(stderr, "bad value: %s\n", argv[i]);
        ok = false;
      } else {
        *f.value = static_cast<std::int32_t>(v);
      }
    }
    if (!mine) argv[out++] = argv[i];
  }
  *argc = out;
  argv[out] = nullptr;
  return ok;
}

using namespace nalto;

namespace {

// One benchmark's figures: its time per iteration (µs) and its counters, as
// the median over the repetitions (or the one run without repetitions) and,
// with repetitions, their smallest and largest value.
struct Figures {
  double timeUs = 0.0;
  std::map<std::string, double> counters;
  bool have = false;
};
struct Result {
  Figures median, min, max;
  bool error = false;
};

double ToMicroseconds(double t, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return t * 1e-3;
    case benchmark::kMicrosecond: return t;
    case benchmark::kMillisecond: return t * 1e3;
    case benchmark::kSecond: return t * 1e6;
  }
  return t;
}

// Which figure a row wants.
enum class Stat { Median, Min, Max };

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      Result& res = m_results[r.run_name.str()];
      Figures* f = nullptr;
      if (r.run_type == Run::RT_Iteration) {
        if (res.median.have) continue;  // a repetition; its median comes later
        f = &res.median;
      } else if (r.aggregate_name == "median") {
        f = &res.median;
      } else if (r.aggregate_name == "min") {
        f = &res.min;
      } else if (r.aggregate_name == "max") {
        f = &res.max;
      } else {
        continue;
      }
      res.error = res.error || r.error_occurred;
      f->have = true;
      f->timeUs = ToMicroseconds(r.GetAdjustedRealTime(), r.time_unit);
      f->counters.clear();
      for (const auto& [name, c] : r.counters) f->counters[name] = c.value;
    }
  }

  void PrintSummary() const {
    std::printf("\n==================== Summary ====================\n");
    std::printf("(median over the repetitions; 'best' is the best repetition)\n");
    PrintConversions();
    PrintFft();
    PrintTargets();
  }

 private:
  // The result of the run named `name`, or of the first whose name starts
  // with `name` followed by '/'.
  const Result* Find(const std::string& name) const {
    auto it = m_results.find(name);
    if (it != m_results.end()) return &it->second;
    for (const auto& [n, r] : m_results)
      if (n.compare(0, name.size() + 1, name + "/") == 0) return &r;
    return nullptr;
  }

  // A figure of a run: its time per iteration (field "time_us") or one of
  // its counters.
  bool Figure(const std::string& bench, const std::string& field, double* v,
              Stat stat = Stat::Median) const {
    const Result* r = Find(bench);
    if (!r || r->error) return false;
    const Figures& f = stat == Stat::Min ? r->min : stat == Stat::Max ? r->max : r->median;
    if (!f.have) return false;
    if (field == "time_us") {
      *v = f.timeUs;
      return true;
    }
    auto it = f.counters.find(field);
    if (it == f.counters.end()) return false;
    *v = it->second;
    return true;
  }

  static void Cell(bool have, double v, const char* fmt) {
    if (have)
      std::printf(fmt, v);
    else
      std::printf("%12s", "n/a");
  }

  void PrintConversions() const {
    struct Row {
      const char* label;
      const char* bench;
    };
    const Row rows[] = {
        {"raw IR unpacking (RawIgram)", "BM_RawIgram"},
        {"raw laser unpacking (RawLaser)", "BM_RawLaser"},
        {"raw encoder decoding (RawEncoder)", "BM_RawEncoder"},
        {"interferogram creation + velocity curve", "BM_IgramCreation"},
        {"  its resampling alone, Classic64 (512 x 64)", "BM_Resampler/phases:512/kind:2"},
        {"coadd step", "BM_CoaddStep"},
        {"engine DLSCompute, resolution 4", "BM_DLSCompute/res:4/phase:512"},
        {"engine DLSCompute, resolution 16", "BM_DLSCompute/res:16/phase:128"},
        {"single beam (SBeam)", "BM_SBeam"},
        {"mini single beam (MiniSBeam)", "BM_MiniSBeam"},
        {"spectrum (absorbance)", "BM_Spectrum"},
        {"linear re-gridding, 4096 points", "BM_LinearRegrid"},
        {"spline re-gridding, 4096 points", "BM_SplineRegrid"},
        {"host work per scan, all nodes (mean)", "BM_HostWorkPerScan"},
    };
    std::printf("\nConversions on the emulator's scans (one thread, warm pools), us per call\n");
    std::printf("  %-46s %12s %12s\n", "conversion", "median", "best");
    for (const Row& row : rows) {
      double med = 0.0, best = 0.0;
      const bool a = Figure(row.bench, "time_us", &med);
      const bool b = Figure(row.bench, "time_us", &best, Stat::Min);
      std::printf("  %-46s ", row.label);
      Cell(a, med, "%12.1f");
      std::printf(" ");
      Cell(b, best, "%12.1f");
      std::printf("\n");
    }
  }

  void PrintFft() const {
    std::printf("\nReal FFT in place, input copy included, us (median; ratio also of the best runs)\n");
    std::printf("  %8s %12s %12s %10s %12s %12s\n", "points", "RealFft", "FFTW3", "ratio", "best ratio",
                "copy alone");
    for (int g = 1024; g <= 65536; g *= 2) {
      const std::string s = std::to_string(g);
      double ours = 0.0, fftw = 0.0, copy = 0.0, oursMin = 0.0, fftwMin = 0.0;
      const bool a = Figure("BM_RealFft/" + s, "time_us", &ours);
      const bool b = Figure("BM_Fftw3/" + s, "time_us", &fftw);
      const bool c = Figure("BM_FftInputCopy/" + s, "time_us", &copy);
      const bool d = Figure("BM_RealFft/" + s, "time_us", &oursMin, Stat::Min) &&
                     Figure("BM_Fftw3/" + s, "time_us", &fftwMin, Stat::Min);
      if (!a && !b) continue;
      std::printf("  %8d ", g);
      Cell(a, ours, "%12.2f");
      std::printf(" ");
      Cell(b, fftw, "%12.2f");
      std::printf(" ");
      Cell(a && b, a && b ? ours / fftw : 0.0, "%10.2f");
      std::printf(" ");
      Cell(d, d ? oursMin / fftwMin : 0.0, "%12.2f");
      std::printf(" ");
      Cell(c, copy, "%12.2f");
      std::printf("\n");
    }
  }

  void PrintTargets() const {
    enum Goal { AtMost, AtLeast, Info };
    struct Target {
      const char* label;
      const char* bench;
      const char* field;
      Goal goal;
      double limit;
      const char* unit;
    };
    const Target targets[] = {
        {"host work per scan: igram..coadd, median", "BM_HostWorkPerScan", "proc_median_us", AtMost, 500, "us"},
        {"host work per scan: igram..coadd, 99th pct", "BM_HostWorkPerScan", "proc_p99_us", Info, 0, "us"},
        {"host work per scan: all nodes, median", "BM_HostWorkPerScan", "median_us", AtMost, 500, "us"},
        {"resampler Classic64", "BM_Resampler/phases:512/kind:2", "MAC_per_ns", AtLeast, 3, "MAC/ns"},
        {"resampler DTGS86", "BM_Resampler/phases:480/kind:1", "MAC_per_ns", AtLeast, 3, "MAC/ns"},
        {"resampler MCT44", "BM_Resampler/phases:480/kind:2", "MAC_per_ns", AtLeast, 3, "MAC/ns"},
        {"latency median, one scan per 500 ms", "BM_ChainPaced", "lat_median_ms", AtMost, 2, "ms"},
        {"latency 99th pct, one scan per 500 ms", "BM_ChainPaced", "lat_p99_ms", AtMost, 5, "ms"},
        {"latency median, full rate", "BM_ChainFullRate/inflight:1", "lat_median_ms", AtMost, 2, "ms"},
        {"latency 99th pct, full rate", "BM_ChainFullRate/inflight:1", "lat_p99_ms", AtMost, 5, "ms"},
        {"scans per second, full rate (1 in flight)", "BM_ChainFullRate/inflight:1", "scans_per_s", Info, 0, "1/s"},
        {"scans per second, full rate (3 in flight)", "BM_ChainFullRate/inflight:3", "scans_per_s", Info, 0, "1/s"},
        {"latency median, 3 in flight", "BM_ChainFullRate/inflight:3", "lat_median_ms", Info, 0, "ms"},
        {"latency 99th pct, 3 in flight", "BM_ChainFullRate/inflight:3", "lat_p99_ms", Info, 0, "ms"},
        {"chain CPU per scan, all threads (full rate)", "BM_ChainFullRate/inflight:1", "cpu_us_per_scan", Info, 0, "us"},
        {"heap allocations per scan, full rate", "BM_ChainFullRate/inflight:1", "allocs_per_scan", AtMost, 0, ""},
        {"heap allocations per scan, 500 ms pace", "BM_ChainPaced", "allocs_per_scan", AtMost, 0, ""},
        {"heap allocations per scan, host work", "BM_HostWorkPerScan", "allocs_per_scan", AtMost, 0, ""},
        {"scans missing a node's result", "BM_ChainFullRate/inflight:1", "incomplete", AtMost, 0, ""},
        {"emulator collection, CPU of one core", "BM_EmulatorCollection", "cpu_percent", AtMost, 2, "%"},
        {"chain at 500 ms pace, CPU of one core", "BM_ChainPaced", "cpu_percent", Info, 0, "%"},
        {"queue round trip between threads, back to back", "BM_QueueRoundTrip/pause_ms:0", "rt_median_us", Info, 0, "us"},
        {"queue round trip between threads, idle 50 ms", "BM_QueueRoundTrip/pause_ms:50", "rt_median_us", Info, 0, "us"},
    };
    std::printf("\nTargets (verdict on the median; 'best' is the best repetition where there are several)\n");
    std::printf("  %-47s %11s %11s %-7s %9s  %s\n", "figure", "measured", "best", "unit", "target", "verdict");
    for (const Target& t : targets) {
      double v = 0.0, best = 0.0;
      const bool have = Figure(t.bench, t.field, &v);
      const bool haveBest = Figure(t.bench, t.field, &best, t.goal == AtLeast ? Stat::Max : Stat::Min);
      char target[32] = "";
      if (t.goal == AtMost) std::snprintf(target, sizeof target, "<= %g", t.limit);
      if (t.goal == AtLeast) std::snprintf(target, sizeof target, ">= %g", t.limit);
      const char* verdict = "";
      if (!have)
        verdict = "not measured";
      else if (t.goal == AtMost)
        verdict = v <= t.limit ? "holds" : "MISSED";
      else if (t.goal == AtLeast)
        verdict = v >= t.limit ? "holds" : "MISSED";
      std::printf("  %-47s ", t.label);
      if (have)
        std::printf("%11.3f ", v);
      else
        std::printf("%11s ", "-");
      if (haveBest)
        std::printf("%11.3f ", best);
      else
        std::printf("%11s ", "");
      std::printf("%-7s %9s  %s\n", t.unit, target, verdict);
    }
    double host = 0.0, fft8k = 0.0, fft2k = 0.0;
    if (Figure("BM_HostWorkPerScan", "median_us", &host) && Figure("BM_RealFft/8192", "time_us", &fft8k) &&
        Figure("BM_RealFft/2048", "time_us", &fft2k) && host > 0) {
      // The single beam takes two transforms of 8192 points, the mini single
      // beam two of 2048.
      std::printf("\n  FFT share of the host work per scan: %.1f %% (2 x %.1f us + 2 x %.1f us of %.1f us)\n",
                  100.0 * (2 * fft8k + 2 * fft2k) / host, fft8k, fft2k, host);
    }
  }

  std::map<std::string, Result> m_results;
};

}  // namespace

int main(int argc, char** argv) {
  if (!BenchOptions::Parse(&argc, argv)) return 2;
  // The summary goes with the console format; other formats (json, csv)
  // are left to the library's own reporters.
  bool console = true;
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 && std::strcmp(argv[i] + 19, "console") != 0)
      console = false;
    if (std::strncmp(argv[i], "--benchmark_list_tests", 22) == 0) listing = true;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  if (!BenchAllocCounter::Works()) std::fprintf(stderr, "warning: allocation counting unavailable\n");
  if (!console || listing) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
  }
  benchmark::Shutdown();
  return 0;
}
