/*
 * Provides blocking TCP streams and a listener whose connect and accept waits can be ended through
 * a wake descriptor. Connect resolves the host, tries the addresses in turn through ConnectOne and
 * publishes a descriptor only after one has connected; Send, Recv and Shutdown then load it from
 * the atomic member. Close and Abort both take the descriptor out of that member before closing
 * it. Listen and Accept do the same work for the incoming side, and Accept hands the new
 * descriptor to its caller, who must close it.
 */
#include "TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nalto {

namespace {

// Turns off Nagle's algorithm, so small writes go out at once instead of waiting for earlier data
// to be acknowledged.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects fd (non-blocking during the attempt) to addr; 0, or an errno.
int ConnectOne(int fd, const addrinfo* ai, const WakeFd* wake, int timeoutMs, bool* woken) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    // A non-blocking connect normally reports EINPROGRESS; the descriptor becomes writable once
    // the attempt has ended, whether it succeeded or failed.
    if (err == EINPROGRESS) {
      int w = WaitFd(fd, POLLOUT, wake, timeoutMs);
      if (w == 1) {
        socklen_t len = sizeof err;
        // Writable alone does not mean connected: SO_ERROR gives the outcome, and 0 here is what
        // makes the function report success.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      } else if (w == -2) {
        *woken = true;
        err = EINTR;
      } else {
        err = w == 0 ? ETIMEDOUT : errno;
      }
    }
  }
  // Puts blocking mode back, which Send and Recv rely on to wait for the line.
  fcntl(fd, F_SETFL, flags);
  return err;
}

}  // namespace

TcpSocket::~TcpSocket() { Close(); }

TcpSocket::ConnectResult TcpSocket::Connect(const std::string& host, int port, const WakeFd* wake,
                                            int timeoutMs, int* code) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int g = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (g != 0) {
    if (code) *code = g;
    return kResolveFailed;
  }
  ConnectResult result = kConnectFailed;
  int lastErr = 0;
  bool anySocket = false;
  // timeoutMs applies to each address anew, so with three silent addresses and 5000 ms the call
  // can take about 15 seconds.
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    anySocket = true;
    bool woken = false;
    int err = ConnectOne(fd, ai, wake, timeoutMs, &woken);
    if (err == 0) {
      SetNoDelay(fd);
      m_fd.store(fd);
      result = kConnected;
      break;
    }
    close(fd);
    lastErr = err;
    // A wake ends the whole search, not just this attempt; otherwise the next address would be
    // tried after the caller asked to stop.
    if (woken) {
      result = kWoken;
      break;
    }
  }
  freeaddrinfo(list);
  if (result != kConnected) {
    // Reached with no socket at all when every address family was refused by socket(), which is
    // told apart from a peer that did not answer.
    if (!anySocket) result = kSocketFailed;
    if (code) *code = lastErr;
  }
  return result;
}

long TcpSocket::Send(const void* data, std::size_t size, int* code) {
  for (;;) {
    // May send fewer bytes than asked; the caller continues with the rest.
    ssize_t r = send(m_fd.load(), data, size, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (code) *code = errno;
    return -1;
  }
}

long TcpSocket::Recv(void* data, std::size_t size, int* code) {
  for (;;) {
    ssize_t r = recv(m_fd.load(), data, size, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (code) *code = errno;
    return -1;
  }
}

void TcpSocket::Shutdown() {
  int fd = m_fd.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void TcpSocket::Close() {
  // The exchange gives the descriptor to one caller only, so a second Close or an Abort finds -1
  // and cannot close a number the system has since reused.
  int fd = m_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

void TcpSocket::Abort() {
  int fd = m_fd.exchange(-1);
  if (fd < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and reset the
  // connection.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

TcpListener::~TcpListener() { Close(); }

int TcpListener::Listen(const std::string& bindHost, int port) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* list = nullptr;
  if (getaddrinfo(bindHost.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  int fd = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
  if (fd >= 0) {
    int one = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, list->ai_addr, list->ai_addrlen) != 0 || listen(fd, 4) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd < 0) return -1;
  // Asks the system for the bound address, since with port 0 the kernel picks the number.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  m_nPort = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  m_fd = fd;
  return m_nPort;
}

int TcpListener::Accept(const WakeFd* wake, int timeoutMs) {
  if (m_fd < 0) return -1;
  int w = WaitFd(m_fd, POLLIN, wake, timeoutMs);
  if (w == -2) return -2;
  if (w != 1) return -1;
  int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) SetNoDelay(fd);
  return fd < 0 ? -1 : fd;
}

void TcpListener::Close() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

// Maps errno values to Winsock-style names; null for all others, so callers must check before
// printing.
const char* SocketErrorName(int code) {
  switch (code) {
    case ECONNRESET:
      return "WSAECONNRESET";
    case ECONNABORTED:
      return "WSAECONNABORTED";
    case ENOTSOCK:
    case EBADF:
      return "WSAENOTSOCK";
    default:
      return nullptr;
  }
}

}  // namespace nalto
