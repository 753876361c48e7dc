/*
 * Drives both ends of a serial line, a configured terminal device and a pseudo-terminal master,
 * over the same read and write loops. The descriptors are non-blocking, and waiting is left to
 * WaitFd, which receives the wake object and the time limit. Each Open stores its descriptor only
 * once setup is done, and each Close swaps it for -1 in one atomic step, so that two callers
 * cannot close the same one.
 */
#include "SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace nalto {

namespace {

speed_t SpeedOf(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      // Zero marks an unsupported rate; BaudSupported and SerialPort::Open test for it.
      return 0;
  }
}

using Clock = std::chrono::steady_clock;

int LeftMs(Clock::time_point end, int timeoutMs) {
  // A negative limit means no deadline and is passed on as -1; a deadline already past gives 0,
  // not a negative value that would read as endless.
  if (timeoutMs < 0) return -1;
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

// Read/write loops shared by both ends of a line. `hupMeansAbsent` makes a
// hang-up with no data report -3 (pty master: no slave open).
long ReadFd(int fd, void* data, std::size_t size, const WakeFd* wake, int timeoutMs, bool hupMeansAbsent) {
  if (fd < 0) return -1;
  int w = WaitFd(fd, POLLIN, wake, timeoutMs);
  // Only 1 leads to a read; other results of the wait go to the caller unchanged.
  if (w != 1) return w;
  for (;;) {
    ssize_t r = read(fd, data, size);
    if (r > 0) return static_cast<long>(r);
    if (r < 0 && errno == EINTR) continue;
    // The data was gone by the time of the read, which counts as nothing received rather than as
    // an error.
    if (r < 0 && errno == EAGAIN) return 0;
    if (hupMeansAbsent && r < 0 && errno == EIO) return -3;
    return -1;  // end of file (hang-up) or error
  }
}

long WriteFd(int fd, const void* data, std::size_t size, const WakeFd* wake, int timeoutMs) {
  if (fd < 0) return -1;
  // With a negative limit this value is never used, since LeftMs returns before looking at it.
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // Writing is tried first, and the wait comes only when the descriptor takes no more.
    ssize_t r = write(fd, p + done, size - done);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return -1;
    // The limit covers the whole call: after 30 ms of a 100 ms limit, 70 remain for this wait.
    int w = WaitFd(fd, POLLOUT, wake, LeftMs(end, timeoutMs));
    if (w == -2) return -2;
    // This gives -1 even if part of the data has gone out; a count is returned only for the full
    // size.
    if (w != 1) return -1;
    pollfd pf{fd, POLLOUT, 0};
    // A line that shows a hang-up or error and no room to write will not take the rest, so the
    // call ends here instead of going round again.
    if (poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLERR)) && !(pf.revents & POLLOUT)) return -1;
  }
  return static_cast<long>(done);
}

}  // namespace

SerialPort::SerialPort() = default;
SerialPort::~SerialPort() { Close(); }

bool SerialPort::BaudSupported(int baud) { return SpeedOf(baud) != 0; }

bool SerialPort::Open(const std::string& path, int baud, int* code) {
  Close();
  speed_t speed = SpeedOf(baud);
  if (!speed) {
    if (code) *code = EINVAL;
    return false;
  }
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (code) *code = errno;
    return false;
  }
  // Not shared: a second opener is refused while this one holds the port.
  if (ioctl(fd, TIOCEXCL) != 0 || !isatty(fd)) {
    if (code) *code = errno ? errno : ENOTTY;
    close(fd);
    return false;
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    if (code) *code = errno;
    close(fd);
    return false;
  }
  cfmakeraw(&t);
  // CSIZE is a mask of several bits and must be cleared before CS8 is set. Together with the flags
  // below this gives 8 data bits, no parity and one stop bit.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  // With VMIN and VTIME both 0 the driver never holds a read back to gather bytes. ReadFd reads
  // only after a successful wait, so it takes a result of 0 as a hang-up.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    // Devices without hardware flow control refuse CRTSCTS; run without it.
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
      if (code) *code = errno;
      close(fd);
      return false;
    }
  }
  int bits = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &bits);  // no modem lines on a pseudo-terminal: ignored
  // Drops bytes queued before the line had its settings.
  tcflush(fd, TCIOFLUSH);
  m_wake.Clear();
  m_fd.store(fd);
  return true;
}

void SerialPort::Close() {
  int fd = m_fd.exchange(-1);
  if (fd >= 0) {
    // Exclusive mode belongs to the terminal, not to this descriptor, so it is lifted explicitly
    // in case another descriptor keeps the terminal open.
    ioctl(fd, TIOCNXCL);
    close(fd);
  }
}

long SerialPort::Read(void* data, std::size_t size, int timeoutMs) {
  // The final false keeps a hang-up at -1 here; the -3 result is for the master side.
  return ReadFd(m_fd.load(), data, size, &m_wake, timeoutMs, false);
}

long SerialPort::Write(const void* data, std::size_t size, int timeoutMs) {
  return WriteFd(m_fd.load(), data, size, &m_wake, timeoutMs);
}

int SerialPort::WaitReadable(int timeoutMs) {
  int fd = m_fd.load();
  if (fd < 0) return -1;
  return WaitFd(fd, POLLIN, &m_wake, timeoutMs);
}

int SerialPort::Queued() const {
  int n = 0;
  int fd = m_fd.load();
  if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

void SerialPort::PurgeInput() {
  int fd = m_fd.load();
  if (fd >= 0) tcflush(fd, TCIFLUSH);
}

void SerialPort::PurgeOutput() {
  int fd = m_fd.load();
  if (fd >= 0) tcflush(fd, TCOFLUSH);
}

bool SerialPort::LineStatus(int* bits) const {
  int fd = m_fd.load();
  int b = 0;
  if (fd < 0 || ioctl(fd, TIOCMGET, &b) != 0) return false;
  if (bits) *bits = b;
  return true;
}

bool SerialPort::CarrierDetect(bool* on) const {
  int b = 0;
  if (!LineStatus(&b)) return false;
  if (on) *on = (b & TIOCM_CD) != 0;
  return true;
}

PtyMaster::~PtyMaster() { Close(); }

bool PtyMaster::Open() {
  Close();
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char name[128];
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
    close(fd);
    return false;
  }
  // Raw from the start, so that nothing the device side writes before the
  // host configures the line is echoed or translated.
  termios t{};
  // A failure here is tolerated: the pair still opens, with its settings as they were.
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  m_slavePath = name;
  m_fd.store(fd);
  return true;
}

void PtyMaster::Close() {
  int fd = m_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

long PtyMaster::Read(void* data, std::size_t size, const WakeFd* wake, int timeoutMs) {
  // On Linux a master read fails with EIO while no slave is open; the final true turns that into
  // -3, so the caller can tell an absent peer from other errors.
  return ReadFd(m_fd.load(), data, size, wake, timeoutMs, true);
}

long PtyMaster::Write(const void* data, std::size_t size, const WakeFd* wake, int timeoutMs) {
  return WriteFd(m_fd.load(), data, size, wake, timeoutMs);
}

void PtyMaster::PurgeInput() {
  int fd = m_fd.load();
  if (fd >= 0) tcflush(fd, TCIFLUSH);
}

}  // namespace nalto
