/*
 * Wraps an eventfd as a wake signal and waits in poll on a descriptor together with it. WaitFd
 * does not consume the signal, so further waits return -2 at once until Clear is called.
 */
#include "WakeFd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace nalto {

// Non-blocking, so Clear returns at once when nothing was signalled.
WakeFd::WakeFd() { m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

WakeFd::~WakeFd() {
  if (m_fd >= 0) close(m_fd);
}

void WakeFd::Signal() {
  if (m_fd < 0) return;
  std::uint64_t one = 1;
  ssize_t r = write(m_fd, &one, sizeof one);
  (void)r;
}

void WakeFd::Clear() {
  if (m_fd < 0) return;
  std::uint64_t v = 0;
  // One read resets the counter to zero, however many signals came before.
  ssize_t r = read(m_fd, &v, sizeof v);
  (void)r;
}

bool WakeFd::IsSignalled() const {
  if (m_fd < 0) return false;
  pollfd p{m_fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

int WaitFd(int fd, short events, const WakeFd* wake, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake ? wake->Fd() : -1, POLLIN, 0}};
    int left = -1;
    if (timeoutMs >= 0) {
      // Recomputed on each pass, so interruptions by signals do not lengthen the wait.
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      left = d < 0 ? 0 : static_cast<int>(d);
    }
    int r = poll(p, wake && wake->Valid() ? 2 : 1, left);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    // Checked before fd, so a wake wins when both are ready.
    if (wake && wake->Valid() && (p[1].revents & POLLIN)) return -2;
    if (p[0].revents) return 1;
  }
}

int WaitReadable(int fd, const WakeFd* wake, int timeoutMs) { return WaitFd(fd, POLLIN, wake, timeoutMs); }

}  // namespace nalto
