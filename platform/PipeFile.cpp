/*
 * Moves bytes through a non-blocking descriptor, with poll() supplying the time limits. Read and
 * Write both go through WaitReady, which watches the file and an eventfd together. Cancel sets a
 * flag and signals the eventfd, so a thread asleep in poll wakes and finds the flag, which holds
 * until ResetCancel.
 */
#include "PipeFile.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace nalto {

PipeFile::PipeFile() { m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

PipeFile::~PipeFile() {
  Close();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

int PipeFile::Open(const std::string& path, bool exclusive) {
  Close();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -errno;
  if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? -EBUSY : -e;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_DIRECT);
  }
  m_fd = fd;
  return 0;
}

void PipeFile::Close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

void PipeFile::Cancel() {
  // The flag is set before the wake-up, so a waiter roused by the eventfd already sees it.
  m_bCancelled.store(true);
  if (m_wakeFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
  }
}

void PipeFile::ResetCancel() {
  m_bCancelled.store(false);
  if (m_wakeFd >= 0) {
    std::uint64_t v;
    // Reading returns the eventfd's counter to zero; left signalled, it would end every later poll
    // at once. The descriptor is non-blocking, so this does not hang when no Cancel came before.
    [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &v, sizeof v);
  }
}

// 1 ready, 0 time-out, negative errno.
int PipeFile::WaitReady(short events, std::uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (m_bCancelled.load()) return -ECANCELED;
    if (m_fd < 0) return -EBADF;
    // Recomputed each round, so a signal that interrupts poll does not extend the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    struct pollfd fds[2] = {{m_fd, events, 0}, {m_wakeFd, POLLIN, 0}};
    int r = ::poll(fds, m_wakeFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (m_bCancelled.load()) return -ECANCELED;
    if (r == 0) return 0;
    // An error or hang-up also counts as ready, leaving the read or write that follows to report
    // what happened.
    if (fds[0].revents & (events | POLLERR | POLLHUP)) return 1;
  }
}

long PipeFile::Read(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs) {
  for (;;) {
    int w = WaitReady(POLLIN, timeoutMs);
    if (w <= 0) return w;
    ssize_t n = ::read(m_fd, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EINTR) continue;
    return -errno;
  }
}

long PipeFile::Write(const std::uint8_t* data, std::size_t size, std::uint32_t timeoutMs) {
  for (;;) {
    int w = WaitReady(POLLOUT, timeoutMs);
    if (w < 0) return w;
    if (w == 0) return -ETIMEDOUT;
    ssize_t n = ::write(m_fd, data, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EINTR) continue;
    return -errno;
  }
}

int PipeFile::MakeFifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return -errno;
  return 0;
}

bool PipeFile::CanOpenExclusive(const std::string& path) {
  PipeFile f;
  // The destructor of f closes the descriptor, which also releases the lock.
  return f.Open(path, true) == 0;
}

}  // namespace nalto
