/*
 * Answers questions about process IDs through the kernel, using signal 0 to test for existence
 * without delivering anything.
 */
#include "ProcessInfo.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace nalto {

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool ProcessRuns(std::uint32_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace nalto
