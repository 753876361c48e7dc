// The benchmark program: Google Benchmark's console output for every
// benchmark, then a summary: the conversions, the FFT adapter beside FFTW3
// and the performance targets with their verdicts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchAllocCounter.h"
#include "BenchOptions.h"
#include "BenchRecord.h"
#include "BenchStats.h"

namespace nalto {

// Created on the first call and shared from then on, so the values Parse stores are seen wherever
// Get() is called.
BenchOptions& BenchOptions::Get() {
  static BenchOptions options;
  return options;
}

// Takes the program's own flags out of argv and leaves the rest, in order, for the benchmark
// library. A bad value is reported and parsing goes on, so one run names each bad flag; the result
// is then false and the option keeps its earlier value.
bool BenchOptions::Parse(int* argc, char** argv) {
  struct Flag {
    const char* name;
    std::int32_t* value;
  };
  BenchOptions& o = Get();
  const Flag flags[] = {{"--chain_scans=", &o.chainScans},
                        {"--paced_scans=", &o.pacedScans},
                        {"--idle_scans=", &o.idleScans},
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
      // Rejects an empty value (nothing converted), trailing characters as in "12x", and numbers
      // outside 1 to 100000. The upper bound also keeps the cast to int32_t lossless.
      if (end == argv[i] + n || *end != '\0' || v < 1 || v > 100000) {
        std::fprintf(stderr, "bad value: %s\n", argv[i]);
        ok = false;
      } else {
        *f.value = static_cast<std::int32_t>(v);
      }
    }
    // Arguments are moved down over the removed ones: {prog, --chain_scans=500,
    // --benchmark_filter=X} becomes {prog, --benchmark_filter=X} with *argc = 2.
    if (!mine) argv[out++] = argv[i];
  }
  *argc = out;
  // Keeps the rule that argv[argc] is null. The slot exists because out is never larger than the
  // argument count on entry.
  argv[out] = nullptr;
  return ok;
}

}  // namespace nalto

using namespace nalto;

namespace {

// One benchmark's figures: its time per iteration (µs) and its counters, as
// the median over the repetitions (or the one run without repetitions) and,
// with repetitions, their smallest and largest value.
struct Figures {
  double timeUs = 0.0;
  std::map<std::string, double> counters;
  // Tells a figure that was reported from the zeros of a default-made entry; Figure returns false
  // while it is not set.
  bool have = false;
};
// Min and max are filled only from aggregates, so a benchmark run without repetitions has just the
// median.
struct Result {
  Figures median, min, max;
  bool error = false;
};

// Brings times reported in different units to one scale, so that rows can be compared and divided:
// 2 ms becomes 2000. A value outside the listed units falls through and is returned as it is.
double ToMicroseconds(double t, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return t * 1e-3;
    case benchmark::kMicrosecond:
      return t;
    case benchmark::kMillisecond:
      return t * 1e3;
    case benchmark::kSecond:
      return t * 1e6;
  }
  return t;
}

// Which figure a row wants.
enum class Stat { Median, Min, Max };

// Prints the usual console output and keeps the figures it sees for the summary. The summary draws
// on two stores: m_results, with the library's times and counters, and BenchRecord, with one set
// of figures per repetition. ReportRuns fills the first during the run, so PrintSummary belongs
// after the last benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // run_name carries no aggregate suffix, so the repetitions of a benchmark and its median,
      // min and max all land in the same entry.
      Result& res = m_results[r.run_name.str()];
      Figures* f = nullptr;
      if (r.run_type == Run::RT_Iteration) {
        // The first plain run is stored as a provisional median. With repetitions, the "median"
        // aggregate below overwrites it, since that branch does not test have; without them, the
        // single run stands.
        if (res.median.have) continue;  // a repetition; its median comes later
        f = &res.median;
      } else if (r.aggregate_name == "median") {
        // The library computes a median by itself when there are repetitions, but "min" and "max"
        // exist only for benchmarks that register statistics under those names.
        f = &res.median;
      } else if (r.aggregate_name == "min") {
        f = &res.min;
      } else if (r.aggregate_name == "max") {
        f = &res.max;
      } else {
        continue;
      }
      // Sticky: once set, Figure refuses the whole entry, whichever statistic is asked for.
      res.error = res.error || r.error_occurred;
      f->have = true;
      f->timeUs = ToMicroseconds(r.GetAdjustedRealTime(), r.time_unit);
      // Drops the counters of the provisional run, so that none of them survives beside the
      // median's.
      f->counters.clear();
      for (const auto& [name, c] : r.counters) f->counters[name] = c.value;
    }
  }

  void PrintSummary() const {
    std::printf("\n==================== Summary ====================\n");
    PrintConversions();
    PrintFft();
    PrintTargets();
  }

 private:
  // The result of the run named `name`, or of the first whose name starts
  // with `name` followed by '/'.
  const Result* Find(const std::string& name) const {
    // The exact name wins. Otherwise the added '/' makes the match end at a whole name part:
    // "BM_X/res:1" finds "BM_X/res:1/phase:2" but not "BM_X/res:16/phase:2". Among several matches
    // the first in the map's sorted order is taken.
    auto it = m_results.find(name);
    if (it != m_results.end()) return &it->second;
    for (const auto& [n, r] : m_results)
      if (n.compare(0, name.size() + 1, name + "/") == 0) return &r;
    return nullptr;
  }

  // A figure of a run: its time per iteration (field "time_us") or one of
  // its counters.
  bool Figure(const std::string& bench, const std::string& field, double* v, Stat stat = Stat::Median) const {
    // On false, *v is left untouched, so callers preset their variables. That covers a benchmark
    // that was filtered out, one that failed, and a statistic or counter it does not have.
    const Result* r = Find(bench);
    if (!r || r->error) return false;
    const Figures& f = stat == Stat::Min ? r->min : stat == Stat::Max ? r->max : r->median;
    if (!f.have) return false;
    if (field == "time_us") {
      *v = f.timeUs;
      return true;
    }
    // Counters are returned in whatever unit the benchmark gave them; only the time is converted
    // to microseconds.
    auto it = f.counters.find(field);
    if (it == f.counters.end()) return false;
    *v = it->second;
    return true;
  }

  // fmt has to hold exactly one conversion for a double, and it also sets the column's width.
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
    // Each name goes through Find, so it may be a full run name or the leading parts of one. A
    // benchmark left out of the run still gets its row, with "n/a" in the cells.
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
        {"all nodes of a scan, one after another (mean of scans)", "BM_HostWorkPerScan"},
    };
    std::printf(
        "\nConversions on the emulator's scans (one thread, warm pools), us per call: mean of a\n"
        "repetition's calls; 'median' is the median of the repetitions, 'best' the best repetition\n");
    std::printf("  %-46s %12s %12s\n", "conversion", "median", "best");
    for (const Row& row : rows) {
      double med = 0.0, best = 0.0;
      const bool a = Figure(row.bench, "time_us", &med);
      // "best" is the registered min statistic, so it can show "n/a" beside a valid median, as
      // after a run without repetitions.
      const bool b = Figure(row.bench, "time_us", &best, Stat::Min);
      std::printf("  %-46s ", row.label);
      Cell(a, med, "%12.1f");
      std::printf(" ");
      Cell(b, best, "%12.1f");
      std::printf("\n");
    }
  }

  // The input copy is not subtracted from either side but shown in a column of its own. It weighs
  // on both times and so pulls the ratio towards 1.
  void PrintFft() const {
    std::printf("\nReal FFT in place, input copy included, us (median; ratio also of the best runs)\n");
    std::printf("  %8s %12s %12s %10s %12s %12s\n", "points", "RealFft", "FFTW3", "ratio", "best ratio",
                "copy alone");
    // Doubles from 1024 to 65536, seven sizes; g is also the argument part of the benchmark names.
    for (int g = 1024; g <= 65536; g *= 2) {
      const std::string s = std::to_string(g);
      double ours = 0.0, fftw = 0.0, copy = 0.0, oursMin = 0.0, fftwMin = 0.0;
      const bool a = Figure("BM_RealFft/" + s, "time_us", &ours);
      const bool b = Figure("BM_Fftw3/" + s, "time_us", &fftw);
      const bool c = Figure("BM_FftInputCopy/" + s, "time_us", &copy);
      // The best ratio needs the min of both sides, so it can be unavailable while the median
      // ratio is shown.
      const bool d = Figure("BM_RealFft/" + s, "time_us", &oursMin, Stat::Min) &&
                     Figure("BM_Fftw3/" + s, "time_us", &fftwMin, Stat::Min);
      // A size is left out when neither transform was measured; the copy alone does not earn a
      // row.
      if (!a && !b) continue;
      std::printf("  %8d ", g);
      Cell(a, ours, "%12.2f");
      std::printf(" ");
      Cell(b, fftw, "%12.2f");
      std::printf(" ");
      // Below 1 means RealFft was faster: 9 us against 12 us prints 0.75. The inner test keeps the
      // division from running on the preset zeros.
      Cell(a && b, a && b ? ours / fftw : 0.0, "%10.2f");
      std::printf(" ");
      Cell(d, d ? oursMin / fftwMin : 0.0, "%12.2f");
      std::printf(" ");
      Cell(c, copy, "%12.2f");
      std::printf("\n");
    }
  }

  // One figure per repetition of a recorded benchmark.
  static std::vector<double> PerRep(const std::string& key, const std::string& field) {
    // Values keep the order of the repetitions. A repetition without the field adds nothing, so an
    // index matches the repetition number only when all of them have it. An unknown key or field
    // gives an empty vector, which PrintTarget shows as "not measured".
    std::vector<double> v;
    if (const std::vector<BenchRep>* reps = BenchRecord::Find(key))
      for (const BenchRep& r : *reps) {
        auto it = r.figures.find(field);
        if (it != r.figures.end()) v.push_back(it->second);
      }
    return v;
  }
  // Takes its argument by value, so the caller's vector keeps its repetition order whatever the
  // computation does with the copy.
  static double Median(std::vector<double> v) { return ComputePercentiles(v).median; }

  // A figure computed from the repetitions of others: the sum or the
  // quotient of two figures, repetition by repetition (the i-th of one with
  // the i-th of the other).
  enum class Combine { Sum, Ratio };
  // Stops at the shorter input, so an empty one gives an empty result. Ratio of {300, 200} and
  // {200, 100} gives {1.5, 2}; a zero divisor gives 0 instead of infinity.
  static std::vector<double> Combined(const std::vector<double>& a, const std::vector<double>& b, Combine c) {
    std::vector<double> v;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
      v.push_back(c == Combine::Sum ? a[i] + b[i] : (b[i] != 0 ? a[i] / b[i] : 0.0));
    return v;
  }

  // Both limits are inclusive: AtMost 0 is met by exactly 0 and missed by 0.01. Info rows show
  // their figure without target or verdict, and their limit is ignored.
  enum Goal { AtMost, AtLeast, Info };
  struct Target {
    std::string label;
    std::vector<double> reps;  // one value per repetition
    Goal goal;
    double limit;
    const char* unit;
    // reps holds only the smallest, median and largest repetition (of the
    // library's aggregates), so no count of repetitions is known.
    bool aggregates = false;
  };

  // The library's aggregates of a benchmark's counter as {min, median, max}.
  std::vector<double> Aggregates(const std::string& bench, const std::string& field) const {
    // Without min and max the median stands alone, and the row's spread collapses to that one
    // value. With them, the median is the middle of the three, so taking the median again in
    // PrintTarget gives it back.
    double lo = 0, med = 0, hi = 0;
    if (!Figure(bench, field, &med)) return {};
    if (!Figure(bench, field, &lo, Stat::Min) || !Figure(bench, field, &hi, Stat::Max)) return {med};
    return {lo, med, hi};
  }

  // Prints one row: median, spread, how many repetitions met the limit, and the verdict. With
  // values 240, 260 and 245 against AtMost 250, the median is 245, the count is 2/3 and the
  // verdict "holds", although one repetition was over.
  static void PrintTarget(const Target& t) {
    char target[32] = "";
    if (t.goal == AtMost) std::snprintf(target, sizeof target, "<= %g", t.limit);
    if (t.goal == AtLeast) std::snprintf(target, sizeof target, ">= %g", t.limit);
    std::printf("  %-72s ", t.label.c_str());
    // Leaves before min_element and max_element, whose results must not be dereferenced for an
    // empty range.
    if (t.reps.empty()) {
      std::printf("%10s %23s %6s %-7s %9s  %s\n", "-", "", "", t.unit, target, "not measured");
      return;
    }
    const double med = Median(t.reps);
    const double lo = *std::min_element(t.reps.begin(), t.reps.end());
    const double hi = *std::max_element(t.reps.begin(), t.reps.end());
    std::int32_t met = 0;
    // Each comparison adds 0 or 1; for an Info row both halves are false and met stays 0.
    for (double v : t.reps) met += (t.goal == AtMost && v <= t.limit) || (t.goal == AtLeast && v >= t.limit);
    const char* verdict = "";
    if (t.goal == AtMost) verdict = med <= t.limit ? "holds" : "MISSED";
    if (t.goal == AtLeast) verdict = med >= t.limit ? "holds" : "MISSED";
    char spread[48];
    std::snprintf(spread, sizeof spread, "%10.3f..%-10.3f", lo, hi);
    char count[16] = "";
    // With aggregates the three values are not three repetitions, so a count such as 2/3 would
    // mislead and the cell stays blank.
    if (t.goal != Info && !t.aggregates) std::snprintf(count, sizeof count, "%d/%zu", met, t.reps.size());
    std::printf("%10.3f %23s %6s %-7s %9s  %s\n", med, spread, count, t.unit, target, verdict);
  }

  void PrintTargets() const {
    // These keys have to match, character for character, the ones the benchmarks record their
    // repetitions under; a key that differs turns its rows into "not measured".
    const std::string full1 = "BM_ChainFullRate/inflight:1", full3 = "BM_ChainFullRate/inflight:3";
    const std::string paced = "BM_ChainPaced/period_ms:50", idle = "BM_ChainPaced/period_ms:500";
    const std::string host = "BM_HostWorkPerScan";
    // Fetched once because three places need it: its own row, the divisor of a ratio row, and the
    // FFT share at the end.
    const std::vector<double> hostRaw = PerRep(host, "median_us");
    // Reprocessing: the speed-up target is read from the runs side by side;
    // the ratio of the separate benchmarks pairs the i-th repetition at 4
    // workers with the i-th at 1 worker, which ran seconds to minutes apart.
    const std::string rep1 = "BM_Reprocess/workers:1", rep2 = "BM_Reprocess/workers:2",
                      rep4 = "BM_Reprocess/workers:4", speedup = "BM_ReprocessSpeedup";
    // Columns are label, values, goal, limit, unit and the aggregates flag. Two leading spaces
    // mark a row that details or compares with the one above. The resampler rows take their values
    // from the library's counters and so set the flag; the others read BenchRecord.
    const Target targets[] = {
        {"host work per scan: chain threads' CPU (full rate), median of scans",
         PerRep(full1, "cpu_chain_median_us"), AtMost, 250, "us"},
        {"  the same, 99th pct of scans", PerRep(full1, "cpu_chain_p99_us"), Info, 0, "us"},
        {"  the same, mean", PerRep(full1, "cpu_chain_us"), Info, 0, "us"},
        {"  the same at one scan per 50 ms, median of scans", PerRep(paced, "cpu_chain_median_us"), Info, 0,
         "us"},
        {"  the same at one scan per 500 ms (idle), median of scans", PerRep(idle, "cpu_chain_median_us"),
         Info, 0, "us"},
        {"  of it the data manager thread, mean", PerRep(full1, "cpu_dm_us"), Info, 0, "us"},
        {"  of it the filter threads, mean", PerRep(full1, "cpu_filters_us"), Info, 0, "us"},
        {"  for comparison: the conversions on one thread, median of scans", hostRaw, Info, 0, "us"},
        {"  the same on the data manager's processor right after, median of scans",
         PerRep(full1, "conv_dm_cpu_us"), Info, 0, "us"},
        {"  host work / those conversions", PerRep(full1, "host_over_conv_dm_cpu"), Info, 0, "x"},
        {"  conversions, interferogram..coadd, median of scans", PerRep(host, "proc_median_us"), Info, 0,
         "us"},
        {"  conversions, 99th pct of scans", PerRep(host, "p99_us"), Info, 0, "us"},
        {"resampler Classic64", Aggregates("BM_Resampler/phases:512/kind:2", "MAC_per_ns"), AtLeast, 3,
         "MAC/ns", true},
        {"resampler DTGS86", Aggregates("BM_Resampler/phases:480/kind:1", "MAC_per_ns"), AtLeast, 3, "MAC/ns",
         true},
        {"resampler MCT44", Aggregates("BM_Resampler/phases:480/kind:2", "MAC_per_ns"), AtLeast, 3, "MAC/ns",
         true},
        {"chain CPU per scan, all threads incl. the benchmark's (full rate), mean",
         PerRep(full1, "cpu_us_per_scan"), Info, 0, "us"},
        {"  of it the benchmark's own threads (scans, receiver), mean", PerRep(full1, "cpu_bench_us"), Info,
         0, "us"},
        {"  chain threads put on a CPU per scan (full rate), mean", PerRep(full1, "chain_slices_per_scan"),
         Info, 0, ""},
        {"  chain threads' wait for a CPU per scan (full rate), mean", PerRep(full1, "chain_wait_us"), Info,
         0, "us"},
        {"  the same at one scan per 50 ms, put on a CPU", PerRep(paced, "chain_slices_per_scan"), Info, 0,
         ""},
        {"  the same at one scan per 50 ms, wait for a CPU", PerRep(paced, "chain_wait_us"), Info, 0, "us"},
        {"chain CPU, all threads (mean) / the conversions on its processor (median)",
         PerRep(full1, "cpu_ratio_dm_cpu"), AtMost, 2, "x"},
        {"  the same against the conversion benchmark above (another minute)",
         Combined(PerRep(full1, "cpu_us_per_scan"), hostRaw, Combine::Ratio), Info, 0, "x"},
        {"latency median, full rate", PerRep(full1, "lat_median_ms"), AtMost, 1, "ms"},
        {"latency 99th pct, full rate", PerRep(full1, "lat_p99_ms"), AtMost, 2.5, "ms"},
        {"latency median, one scan per 50 ms", PerRep(paced, "lat_median_ms"), AtMost, 1.5, "ms"},
        {"latency 99th pct, one scan per 50 ms", PerRep(paced, "lat_p99_ms"), AtMost, 3, "ms"},
        {"latency median, one scan per 500 ms (idle)", PerRep(idle, "lat_median_ms"), AtMost, 1.5, "ms"},
        {"latency 99th pct, one scan per 500 ms (idle)", PerRep(idle, "lat_p99_ms"), AtMost, 3, "ms"},
        {"scans per second, full rate (1 in flight)", PerRep(full1, "scans_per_s"), Info, 0, "1/s"},
        {"scans per second, full rate (3 in flight)", PerRep(full3, "scans_per_s"), Info, 0, "1/s"},
        {"latency median, 3 in flight", PerRep(full3, "lat_median_ms"), Info, 0, "ms"},
        {"latency 99th pct, 3 in flight", PerRep(full3, "lat_p99_ms"), Info, 0, "ms"},
        {"heap allocations per scan, full rate", PerRep(full1, "allocs_per_scan"), AtMost, 0, ""},
        {"heap allocations per scan, 500 ms pace", PerRep(idle, "allocs_per_scan"), AtMost, 0, ""},
        {"heap allocations per scan, host work", PerRep(host, "allocs_per_scan"), AtMost, 0, ""},
        {"scans missing a node's result (full rate)", PerRep(full1, "incomplete"), AtMost, 0, ""},
        {"emulator collection, CPU of one core", PerRep("BM_EmulatorCollection", "cpu_percent"), AtMost, 2,
         "%"},
        {"chain at 500 ms pace, CPU of one core", PerRep(idle, "cpu_percent"), Info, 0, "%"},
        {"queue round trip between threads, back to back, median",
         PerRep("BM_QueueRoundTrip/pause_ms:0", "rt_median_us"), Info, 0, "us"},
        {"queue round trip between threads, idle 50 ms, median",
         PerRep("BM_QueueRoundTrip/pause_ms:50", "rt_median_us"), Info, 0, "us"},
        {"reprocessing, 1 worker, scans per second (one core)", PerRep(rep1, "scans_per_s"), AtLeast, 1500,
         "1/s"},
        {"reprocessing, 2 workers, scans per second", PerRep(rep2, "scans_per_s"), Info, 0, "1/s"},
        {"reprocessing, 4 workers, scans per second", PerRep(rep4, "scans_per_s"), Info, 0, "1/s"},
        {"reprocessing, 4 workers / 1 worker, runs side by side", PerRep(speedup, "speedup_4"), AtLeast, 3.5,
         "x"},
        {"  the same, 2 workers / 1 worker", PerRep(speedup, "speedup_2"), Info, 0, "x"},
        {"  4 workers / 1 worker, the separate runs above",
         Combined(PerRep(rep4, "scans_per_s"), PerRep(rep1, "scans_per_s"), Combine::Ratio), Info, 0, "x"},
        {"  CPU per scan, all threads, 1 worker", PerRep(rep1, "cpu_us_per_scan"), Info, 0, "us"},
        {"  CPU per scan, all threads, 4 workers", PerRep(rep4, "cpu_us_per_scan"), Info, 0, "us"},
        {"  4 workers: their time off a CPU", PerRep(rep4, "off_cpu_pct"), Info, 0, "%"},
        {"  4 workers: their time with no group left", PerRep(rep4, "no_group_pct"), Info, 0, "%"},
    };
    std::printf(
        "\nTargets: each figure once per repetition; 'median' is the median of those, 'spread' their\n"
        "smallest..largest, 'met' how many repetitions met the target; verdict on the median.\n"
        "Latency medians and 99th percentiles are over the scans of one repetition.\n");
    std::printf("  %-72s %10s %23s %6s %-7s %9s  %s\n", "figure", "median", "spread", "met", "unit", "target",
                "verdict");
    for (const Target& t : targets) PrintTarget(t);
    PrintPooled();
    PrintThreads();
    PrintSweep();
    double fft8k = 0.0, fft2k = 0.0;
    // The host median is the divisor of the FFT share, hence the tests for recorded values and for
    // a positive median before it is used.
    const double hostMed = Median(hostRaw);
    // With 20 us for 8192 points, 4 us for 2048 and 200 us of host work, the share is 100 * (40 +
    // 8) / 200 = 24 %.
    if (!hostRaw.empty() && Figure("BM_RealFft/8192", "time_us", &fft8k) &&
        Figure("BM_RealFft/2048", "time_us", &fft2k) && hostMed > 0) {
      // The single beam takes two transforms of 8192 points, the mini single
      // beam two of 2048.
      std::printf("\n  FFT share of the host work per scan: %.1f %% (2 x %.1f us + 2 x %.1f us of %.1f us)\n",
                  100.0 * (2 * fft8k + 2 * fft2k) / hostMed, fft8k, fft2k, hostMed);
    }
  }

  // Latency percentiles over the scans of all repetitions together.
  static void PrintPooled() {
    // Pooling answers another question than the target rows: there a 99th percentile is taken per
    // repetition and then the median of those, so one slow repetition hardly shows; here its scans
    // go straight into the common tail.
    const char* keys[] = {"BM_ChainFullRate/inflight:1", "BM_ChainFullRate/inflight:3",
                          "BM_ChainPaced/period_ms:50", "BM_ChainPaced/period_ms:500"};
    std::printf("\nLatency over the scans of all repetitions together, ms\n");
    std::printf("  %-30s %8s %10s %10s %10s %10s\n", "run", "scans", "median", "mean", "99th pct", "max");
    for (const char* key : keys) {
      const std::vector<BenchRep>* reps = BenchRecord::Find(key);
      if (!reps) continue;
      std::vector<double> all;
      // Each scan has the same weight, so a repetition with more scans counts for more.
      for (const BenchRep& r : *reps) all.insert(all.end(), r.latMs.begin(), r.latMs.end());
      const std::size_t n = all.size();
      const BenchPercentiles p = ComputePercentiles(all);
      std::printf("  %-30s %8zu %10.3f %10.3f %10.3f %10.3f\n", key, n, p.median, p.mean, p.p99, p.max);
    }
  }

  // Where the chain's CPU goes: each thread's CPU per scan (mean over the
  // scans of a repetition, median over the repetitions).
  static void PrintThreads() {
    const char* keys[] = {"BM_ChainFullRate/inflight:1", "BM_ChainPaced/period_ms:500"};
    // Collects the thread names from both runs, each once, in the order first met. The colon
    // matters: "cpu:" marks a per-thread figure, while totals such as "cpu_chain_us" do not match.
    std::vector<std::string> names;
    for (const char* key : keys)
      if (const std::vector<BenchRep>* reps = BenchRecord::Find(key))
        for (const BenchRep& r : *reps)
          for (const auto& [name, v] : r.figures)
            if (name.compare(0, 4, "cpu:") == 0 && std::find(names.begin(), names.end(), name) == names.end())
              names.push_back(name);
    // Returns before the heading, so no empty table is printed when neither run was recorded.
    if (names.empty()) return;
    std::printf(
        "\nCPU per scan by thread, us, and times put on a CPU per scan (mean over a repetition's\n"
        "scans, median of repetitions)\n");
    std::printf("  %-30s %12s %8s %12s %8s\n", "thread", "full rate", "on CPU", "500 ms pace", "on CPU");
    for (const std::string& name : names) {
      // Skips the four characters of "cpu:", leaving the bare thread name.
      std::printf("  %-30s", name.c_str() + 4);
      for (const char* key : keys) {
        const std::vector<double> v = PerRep(key, name);
        // The switch count is stored under the same thread name with another prefix: "cpu:a" goes
        // with "slices:a".
        const std::vector<double> n = PerRep(key, "slices:" + name.substr(4));
        // A thread recorded in only one of the two runs gets dashes for the other; CPU figures
        // without a switch count show 0.0 there.
        if (v.empty())
          std::printf(" %12s %8s", "-", "-");
        else
          std::printf(" %12.1f %8.1f", Median(v), n.empty() ? 0.0 : Median(n));
      }
      std::printf("\n");
    }
  }

  // The resolution sweep: per-scan stage medians, and how each grows with
  // the interferogram's length from one resolution to the next (exponent k
  // of time ~ points^k).
  static void PrintSweep() {
    // From coarse to fine, so that the interferogram grows from row to row, as the exponent needs.
    const std::int32_t res[] = {16, 8, 4, 2};
    // The order has to follow the heading's columns from "total" to "raw", because the values are
    // printed by position.
    const char* stages[] = {"median_us",   "igram_us", "sbeam_us", "mini_us",
                            "spectrum_us", "coadd_us", "raw_us"};
    // Resolution 4 stands for the whole sweep: without it nothing is printed, even if other
    // resolutions were recorded.
    if (!BenchRecord::Find("BM_ResolutionSweep/res:4")) return;
    std::printf(
        "\nResolution sweep: host work per scan by stage, us (median of scans, median of repetitions)\n");
    std::printf("  %4s %8s %7s %7s %9s %9s %9s %9s %9s %9s %9s %7s\n", "res", "words", "points", "sbeam",
                "total", "igram", "sbeam", "mini", "spectrum", "coadd", "raw", "k");
    double lastPoints = 0.0, lastTotal = 0.0;
    for (std::int32_t r : res) {
      const std::string key = "BM_ResolutionSweep/res:" + std::to_string(r);
      if (!BenchRecord::Find(key)) continue;
      std::printf("  %4d %8.0f %7.0f %7.0f", r, Median(PerRep(key, "words")), Median(PerRep(key, "points")),
                  Median(PerRep(key, "sbeam_points")));
      for (const char* s : stages) std::printf(" %9.1f", Median(PerRep(key, s)));
      const double points = Median(PerRep(key, "points")), total = Median(PerRep(key, "median_us"));
      // If points go from 4000 to 8000 and the total from 100 to 210 us, k = log(2.1) / log(2) =
      // 1.07. The first row has nothing to compare with, and equal point counts would make the
      // divisor log(1) = 0, so both leave the column blank.
      if (lastPoints > 0 && points > lastPoints && lastTotal > 0)
        std::printf(" %7.2f", std::log(total / lastTotal) / std::log(points / lastPoints));
      std::printf("\n");
      // Updated only for resolutions that were recorded, so after a gap k spans from the last
      // printed row.
      lastPoints = points;
      lastTotal = total;
    }
    std::printf("  (k: exponent of the total's growth with the interferogram points from the row above)\n");
  }

  // Keyed by run name. The sorted order decides which run Find picks when only the leading parts
  // of a name are given.
  std::map<std::string, Result> m_results;
};

}  // namespace

// The order matters: Parse first removes the program's own flags, which
// ReportUnrecognizedArguments would otherwise refuse; the format flags are then read before
// Initialize, which takes the flags it knows out of argv. Bad arguments end the program with 2
// before any benchmark runs.
int main(int argc, char** argv) {
  if (!BenchOptions::Parse(&argc, argv)) return 2;
  // The summary goes with the console format; other formats (json, csv)
  // are left to the library's own reporters.
  bool console = true;
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    // 19 is the length of the flag up to and including '=', so the second comparison sees only the
    // value.
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 && std::strcmp(argv[i] + 19, "console") != 0)
      console = false;
    // Only the leading 22 characters are compared, so the form with "=true" matches as well.
    // Listing runs no benchmark, which would leave the summary without figures.
    if (std::strncmp(argv[i], "--benchmark_list_tests", 22) == 0) listing = true;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  // Only a warning: the timings do not depend on the counter, so the run goes on.
  if (!BenchAllocCounter::Works()) std::fprintf(stderr, "warning: allocation counting unavailable\n");
  if (!console || listing) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    SummaryReporter reporter;
    // Passing the reporter makes the library send its console results through ReportRuns. The call
    // returns when all selected benchmarks are done, and only then are the stored figures
    // complete.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
  }
  benchmark::Shutdown();
  return 0;
}
