/*
 * Reads, compares and sets the CPU affinity of threads through the Linux scheduler calls. A set
 * must be read successfully before Apply will use it.
 */
#include "ThreadCpu.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace nalto {

std::int32_t CurrentThreadTid() { return static_cast<std::int32_t>(::syscall(SYS_gettid)); }

std::int32_t CurrentCpu() { return ::sched_getcpu(); }

bool ThreadCpuSet::Read(std::int32_t tid) {
  CPU_ZERO(&m_set);
  // Zero is refused because the kernel would take it as the calling thread.
  m_bValid = tid > 0 && ::sched_getaffinity(tid, sizeof m_set, &m_set) == 0;
  // Emptied again so that two failed reads compare equal.
  if (!m_bValid) CPU_ZERO(&m_set);
  return m_bValid;
}

bool ThreadCpuSet::Apply(std::int32_t tid) const {
  return m_bValid && tid > 0 && ::sched_setaffinity(tid, sizeof m_set, &m_set) == 0;
}

bool ThreadCpuSet::Has(std::int32_t cpu) const {
  // The range check comes first, as CPU_ISSET needs an index within the set.
  return m_bValid && cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &m_set);
}

std::int32_t ThreadCpuSet::Count() const { return m_bValid ? CPU_COUNT(&m_set) : 0; }

bool ThreadCpuSet::operator==(const ThreadCpuSet& other) const {
  return m_bValid == other.m_bValid && CPU_EQUAL(&m_set, &other.m_set);
}

bool RunThreadOnCpu(std::int32_t tid, std::int32_t cpu) {
  if (tid <= 0 || cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(tid, sizeof one, &one) == 0;
}

}  // namespace nalto
