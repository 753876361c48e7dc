#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "SimWireCore.h"
#include "TcpSocket.h"
#include "WakeFd.h"

namespace nalto {

// The firmware simulator served as a network instrument: TCP frames, one
// host connection at a time.
class SimTcpServer {
 public:
  explicit SimTcpServer(FirmwareSim& sim, const SimWireOptions& options = SimWireOptions{});
  ~SimTcpServer();
  SimTcpServer(const SimTcpServer&) = delete;
  SimTcpServer& operator=(const SimTcpServer&) = delete;

  // Listens on bindHost:port (port 0: an ephemeral port; after a Stop, 0
  // takes the port used before) and serves. The port, or -1.
  int Start(int port = 0, const std::string& bindHost = "127.0.0.1");
  // The simulator goes away: listener and connection closed.
  void Stop();
  int Port() const { return m_nPort; }
  bool Running() const { return m_Thread.joinable(); }
  SimWireCore& Core() { return m_Core; }

  // Faults: the connection is reset (RST), the server keeps listening;
  // the connection is closed and the server stays away for downTime.
  void ResetConnection();
  void DropLink(std::chrono::milliseconds downTime) {
    m_Core.RequestDrop(downTime);
    m_Wake.Signal();
  }
  void Silence(std::chrono::milliseconds duration) { m_Core.Silence(duration); }

 private:
  void Serve();
  void Session(int fd);
  bool SleepUnlessStopped(std::chrono::milliseconds d);

  SimWireCore m_Core;
  std::string m_szBindHost;
  int m_nPort = -1;
  TcpListener m_Listener;
  WakeFd m_Wake;
  std::thread m_Thread;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bReset{false};
};

}  // namespace nalto
