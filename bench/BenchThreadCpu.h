#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nalto {

// The scheduler's per-thread accounting for each live thread of this
// process, summed by thread name: CPU time run, time spent runnable but
// waiting for a CPU (on a machine shared with other work this is what the
// other work costs the chain), and the number of times the thread was put on
// a CPU (about once per wake-up). Task threads carry their task's name, so
// the difference of two readings shows where a stretch's time went. Empty
// where the system does not keep the figures.
struct BenchThreadTimes {
  std::int64_t runNs = 0;
  std::int64_t waitNs = 0;
  std::int64_t slices = 0;
};
std::map<std::string, BenchThreadTimes> BenchThreadTimesByName();

// The kernel ids of this process's live threads, with their names.
struct BenchThreadId {
  std::string name;
  int tid = 0;
};
std::vector<BenchThreadId> BenchThreadIds();
// The processor a thread of this process last ran on; -1 when it is gone.
int BenchThreadLastCpu(int tid);
// The name of this process's main thread (the program's file name, cut to
// the kernel's 15 characters).
std::string BenchMainThreadName();

// The CPU time a thread of this process has run so far, in nanoseconds
// (its scheduler clock, exact to the moment of the call); -1 when the thread
// is gone.
std::int64_t BenchThreadCpuNs(int tid);

}  // namespace nalto
