#pragma once

// A descriptor that a thread waiting in poll() watches besides its socket or
// terminal, so that another thread can wake it cooperatively. Signal and
// Clear may be called from any thread.
namespace nalto {

class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  bool Valid() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }
  // Makes the descriptor readable until Clear.
  void Signal();
  void Clear();
  bool IsSignalled() const;

 private:
  int m_fd = -1;
};

// Waits until `fd` has `events` (POLLIN/POLLOUT), the wake descriptor is
// signalled, or timeoutMs passes (negative: no limit). Returns 1 when fd is
// ready (also on error or hang-up, which the next call on fd reports), 0 on
// time-out, -2 when woken, -1 when poll fails.
int WaitFd(int fd, short events, const WakeFd* wake, int timeoutMs);
// WaitFd for input; a negative fd only sleeps (woken early by `wake`).
int WaitReadable(int fd, const WakeFd* wake, int timeoutMs);

}  // namespace nalto
