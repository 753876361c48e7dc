#pragma once
#include <atomic>
#include <cstddef>
#include <string>

#include "WakeFd.h"

namespace nalto {

// One TCP stream socket. Send and Recv block; Shutdown, from any thread,
// wakes a blocked Send or Recv (which then fail or report the peer closed).
// Close only after every thread using the socket has stopped.
class TcpSocket {
 public:
  enum ConnectResult {
    kConnected = 0,
    kResolveFailed = -1,
    kSocketFailed = -2,
    kConnectFailed = -3,
    kWoken = -4
  };

  TcpSocket() = default;
  explicit TcpSocket(int fd) : m_fd(fd) {}
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves host and port for a TCP stream of any address family and
  // connects to the first address of the list that accepts, each attempt
  // bounded by timeoutMs and cut short by `wake`. *code receives the
  // resolver's or the system's error code on failure.
  ConnectResult Connect(const std::string& host, int port, const WakeFd* wake, int timeoutMs, int* code);

  // One send call (never raises SIGPIPE): bytes sent, or -1 (error in *code).
  long Send(const void* data, std::size_t size, int* code);
  // One receive call: bytes received, 0 when the peer closed, -1 on error.
  long Recv(void* data, std::size_t size, int* code);
  void Shutdown();
  void Close();
  // Closes with a reset (RST) instead of an orderly end.
  void Abort();
  bool Valid() const { return m_fd.load() >= 0; }
  int Fd() const { return m_fd.load(); }

 private:
  std::atomic<int> m_fd{-1};
};

// A listening TCP socket on a local address (tests use port 0 for an
// ephemeral port).
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // bindHost: a numeric address ("127.0.0.1", "::1", "0.0.0.0"). Returns
  // the bound port, or -1.
  int Listen(const std::string& bindHost, int port);
  // Waits for one connection at most timeoutMs (negative: no limit);
  // returns its descriptor, -1 on time-out or failure, -2 when woken.
  int Accept(const WakeFd* wake, int timeoutMs);
  void Close();
  int Port() const { return m_nPort; }

 private:
  int m_fd = -1;
  int m_nPort = -1;
};

// Names of socket error codes the link traces.
const char* SocketErrorName(int code);

}  // namespace nalto
