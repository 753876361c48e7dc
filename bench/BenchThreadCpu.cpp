#include "BenchThreadCpu.h"

#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nalto {

namespace {

bool ReadLine(const std::string& path, char* buf, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  const bool ok = std::fgets(buf, static_cast<int>(size), f) != nullptr;
  std::fclose(f);
  return ok;
}

// A thread's name as the kernel keeps it ("" when it cannot be read).
std::string ThreadName(const std::string& commPath) {
  char name[64] = {};
  if (!ReadLine(commPath, name, sizeof name)) return "";
  name[std::strcspn(name, "\n")] = '\0';
  return name;
}

std::string TaskPath(int tid) { return "/proc/self/task/" + std::to_string(tid); }

}  // namespace

std::vector<BenchThreadId> BenchThreadIds() {
  std::vector<BenchThreadId> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int tid = std::atoi(e->d_name);
    std::string name = ThreadName(TaskPath(tid) + "/comm");
    if (!name.empty()) out.push_back({std::move(name), tid});
  }
  closedir(dir);
  return out;
}

std::map<std::string, BenchThreadTimes> BenchThreadTimesByName() {
  std::map<std::string, BenchThreadTimes> out;
  for (const BenchThreadId& t : BenchThreadIds()) {
    char stat[128] = {};
    if (!ReadLine(TaskPath(t.tid) + "/schedstat", stat, sizeof stat)) continue;
    long long run = 0, wait = 0, slices = 0;
    if (std::sscanf(stat, "%lld %lld %lld", &run, &wait, &slices) != 3) continue;
    BenchThreadTimes& sum = out[t.name];
    sum.runNs += run;
    sum.waitNs += wait;
    sum.slices += slices;
  }
  return out;
}

int BenchThreadLastCpu(int tid) {
  char stat[1024] = {};
  if (!ReadLine(TaskPath(tid) + "/stat", stat, sizeof stat)) return -1;
  // The name in parentheses may hold spaces: the fields are counted from
  // its end; the processor is field 39, the 37th after the name.
  const char* p = std::strrchr(stat, ')');
  if (!p) return -1;
  int field = 2;
  int cpu = -1;
  for (const char* tok = p + 1; *tok && field < 39; ++tok) {
    if (*tok == ' ') {
      ++field;
      if (field == 39) cpu = std::atoi(tok + 1);
    }
  }
  return cpu;
}

std::string BenchMainThreadName() { return ThreadName("/proc/self/comm"); }

std::int64_t BenchThreadCpuNs(int tid) {
  // A thread's scheduler clock as Linux names it (what
  // pthread_getcpuclockid gives for a pthread): the complement of its id
  // shifted by three, with the per-thread and scheduler-clock bits.
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace nalto
