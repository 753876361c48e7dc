#include "BenchThreadCpu.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>

namespace nalto {

namespace {

bool ReadLine(const std::string& path, char* buf, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  const bool ok = std::fgets(buf, static_cast<int>(size), f) != nullptr;
  std::fclose(f);
  return ok;
}

}  // namespace

std::map<std::string, BenchThreadTimes> BenchThreadTimesByName() {
  std::map<std::string, BenchThreadTimes> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    char stat[128] = {};
    char name[64] = {};
    if (!ReadLine(base + "/schedstat", stat, sizeof stat) || !ReadLine(base + "/comm", name, sizeof name))
      continue;
    name[std::strcspn(name, "\n")] = '\0';
    long long run = 0, wait = 0, slices = 0;
    if (std::sscanf(stat, "%lld %lld %lld", &run, &wait, &slices) != 3) continue;
    BenchThreadTimes& t = out[name];
    t.runNs += run;
    t.waitNs += wait;
    t.slices += slices;
  }
  closedir(dir);
  return out;
}

}  // namespace nalto
