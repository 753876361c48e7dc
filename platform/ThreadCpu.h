#pragma once
#include <sched.h>

#include <cstdint>

namespace nalto {

// Which CPUs a thread of this process runs on. Threads are named by their
// kernel thread id, so one thread may place another.

// Kernel thread id of the calling thread.
std::int32_t CurrentThreadTid();
// The CPU the calling thread is running on right now, or -1.
std::int32_t CurrentCpu();

// A thread's CPU set as the scheduler holds it, for putting it back later.
class ThreadCpuSet {
 public:
  // Reads the set of thread `tid`; false (and an empty set) when it cannot.
  bool Read(std::int32_t tid);
  // Gives thread `tid` this set again; false when it cannot.
  bool Apply(std::int32_t tid) const;
  bool Valid() const { return m_bValid; }
  bool Has(std::int32_t cpu) const;
  std::int32_t Count() const;
  bool operator==(const ThreadCpuSet& other) const;

 private:
  cpu_set_t m_set{};
  bool m_bValid = false;
};

// Lets thread `tid` run on `cpu` only; false when it cannot (no such CPU, or
// one the process may not use).
bool RunThreadOnCpu(std::int32_t tid, std::int32_t cpu);

}  // namespace nalto
