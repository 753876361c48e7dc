#pragma once
#include <map>
#include <string>
#include <vector>

namespace nalto {

// The figures of every repetition of the benchmarks that record them, kept
// for the summary: each repetition's named figures (one value each) and its
// per-scan latencies, so that the summary can give the median over the
// repetitions, their spread, how many repetitions met a target, and
// percentiles over the scans of all repetitions together. Written by the
// benchmark thread only, read after the runs.
struct BenchRep {
  std::map<std::string, double> figures;
  std::vector<double> latMs;
};

class BenchRecord {
 public:
  static void Add(const std::string& key, BenchRep rep) { Store()[key].push_back(std::move(rep)); }
  // The repetitions recorded under `key`; null when there are none.
  static const std::vector<BenchRep>* Find(const std::string& key) {
    auto it = Store().find(key);
    return it == Store().end() ? nullptr : &it->second;
  }

 private:
  static std::map<std::string, std::vector<BenchRep>>& Store() {
    static std::map<std::string, std::vector<BenchRep>> store;
    return store;
  }
};

}  // namespace nalto
