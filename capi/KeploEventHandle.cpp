/*
 * Builds an auto-reset event from an eventfd counter: Set adds one to it, and a successful read
 * takes the whole count back to zero, so several Sets before a read collapse into one signal. Wait
 * polls the event with an optional second descriptor and consumes only the event, so the second
 * one stays readable for its owner.
 */
#include "KeploEventHandle.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace nalto {

KeploEvent* KeploEventHandle::Create() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto* e = new KeploEvent;
  e->fd = fd;
  return e;
}

void KeploEventHandle::Destroy(KeploEvent* event) {
  if (!event) return;
  if (event->fd >= 0) close(event->fd);
  delete event;
}

void KeploEventHandle::Set(KeploEvent* event) {
  if (!event) return;
  std::uint64_t one = 1;
  // A full counter already means "set"; nothing more to do then.
  while (write(event->fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void KeploEventHandle::Reset(KeploEvent* event) {
  if (!event) return;
  std::uint64_t value = 0;
  while (read(event->fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

int KeploEventHandle::Wait(KeploEvent* event, int timeoutMs, int alsoFd) {
  if (!event) return 0;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd fds[2] = {{event->fd, POLLIN, 0}, {alsoFd, POLLIN, 0}};
    int wait = -1;
    if (timeoutMs >= 0) {
      // Recomputed on every turn, so an interrupted poll or a signal lost to another waiter does
      // not lengthen the total wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int n = poll(fds, alsoFd >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) return 0;
    // Tested first: when both are ready the answer is 2 and the event's signal stays pending.
    if (alsoFd >= 0 && (fds[1].revents & POLLIN)) return 2;
    if (fds[0].revents & POLLIN) {
      std::uint64_t value = 0;
      // Another waiter may have taken the signal first: then wait on.
      if (read(event->fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return 1;
    }
  }
}

}  // namespace nalto
