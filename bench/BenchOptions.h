#pragma once
#include <cstdint>

namespace nalto {

// Options of the benchmark program that are its own (Google Benchmark's
// --benchmark_* flags are handled by the library):
//   --chain_scans=N      scans measured per full-rate chain run (400)
//   --paced_scans=N      scans of the run at one scan per 500 ms (40)
//   --collect_seconds=S  length of the emulator collection run (10)
struct BenchOptions {
  std::int32_t chainScans = 400;
  std::int32_t pacedScans = 40;
  std::int32_t collectSeconds = 10;

  static BenchOptions& Get();
  // Takes the program's own options out of argv; false on a malformed one.
  static bool Parse(int* argc, char** argv);
};

}  // namespace nalto
