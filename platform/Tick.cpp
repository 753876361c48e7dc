/*
 * Supplies a millisecond tick, a sleep and two per-thread CPU time readings, which return 0 when
 * the system gives no value.
 */
#include "Tick.h"

#include <time.h>

#include <cstdio>

#include <chrono>
#include <thread>

namespace nalto {

std::uint32_t GetTickMs() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  // Keeps the low 32 bits, so the tick wraps after about 49.7 days. Unsigned subtraction still
  // gives the elapsed time: from 4294967290 to 5 is 11 ms.
  return static_cast<std::uint32_t>(ms);
}

void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::uint64_t ThreadCpuNs() {
  timespec t{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint64_t ThreadCpuWaitNs() {
  // "run time, wait time, time slices" of this thread.
  std::FILE* f = std::fopen("/proc/thread-self/schedstat", "re");
  if (!f) return 0;
  unsigned long long run = 0, wait = 0;
  const int got = std::fscanf(f, "%llu %llu", &run, &wait);
  std::fclose(f);
  return got == 2 ? wait : 0;
}

}  // namespace nalto
