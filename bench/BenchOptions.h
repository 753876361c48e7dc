#pragma once
#include <cstdint>

namespace nalto {

// Options of the benchmark program that are its own (Google Benchmark's
// --benchmark_* flags are handled by the library):
//   --chain_scans=N      scans measured per full-rate chain repetition (400)
//   --paced_scans=N      scans per repetition at one scan per 50 ms (300)
//   --idle_scans=N       scans per repetition at one scan per 500 ms (30)
//   --collect_seconds=S  length of each emulator collection repetition (5)
struct BenchOptions {
  std::int32_t chainScans = 400;
  std::int32_t pacedScans = 300;
  std::int32_t idleScans = 30;
  std::int32_t collectSeconds = 5;

  static BenchOptions& Get();
  // Takes the program's own options out of argv; false on a malformed one.
  static bool Parse(int* argc, char** argv);
};

}  // namespace nalto
