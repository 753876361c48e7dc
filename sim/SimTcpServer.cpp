/*
 * Serves the simulator to one TCP host at a time. A serving thread accepts a connection and reads
 * from it, while a second thread, living as long as the session, writes the replies. Stop,
 * ResetConnection and DropLink are called from other threads: they record the request first and
 * then signal m_Wake, so that a woken loop finds the request already in place. The waits are also
 * cut to kPollMs.
 */
#include "SimTcpServer.h"

#include "TraceOut.h"

namespace nalto {

namespace {
constexpr int kPollMs = 50;
}

SimTcpServer::SimTcpServer(FirmwareSim& sim, const SimWireOptions& options) : m_Core(sim, options) {}

SimTcpServer::~SimTcpServer() { Stop(); }

int SimTcpServer::Start(int port, const std::string& bindHost) {
  Stop();
  // m_nPort is -1 until a Listen succeeds. If Start(0) was given port 40001, a later Start(0) asks
  // for 40001 again, so the host can keep its address.
  if (port == 0 && m_nPort > 0) port = m_nPort;
  m_szBindHost = bindHost;
  const int bound = m_Listener.Listen(bindHost, port);
  if (bound < 0) return -1;
  m_nPort = bound;
  m_bStop = false;
  m_Wake.Clear();
  m_Thread = std::thread(&SimTcpServer::Serve, this);
  return m_nPort;
}

void SimTcpServer::Stop() {
  if (!m_Thread.joinable()) return;
  m_bStop = true;
  m_Wake.Signal();
  m_Core.Sim().Interrupt();
  m_Thread.join();
  // The serving thread uses the listener in Accept and Listen, so it is closed here only after the
  // join.
  m_Listener.Close();
  m_Core.Sim().ClearInterrupt();
}

void SimTcpServer::ResetConnection() {
  m_bReset = true;
  m_Wake.Signal();
}

bool SimTcpServer::SleepUnlessStopped(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!m_bStop) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    // Waits on the wake alone, in slices: 120 ms become 50, 50 and 20. The wake is cleared because
    // a signal left standing would end each following wait at once; a stop is not lost by this, as
    // the loop tests m_bStop next.
    WaitReadable(-1, &m_Wake, static_cast<int>(left.count() < kPollMs ? left.count() : kPollMs));
    m_Wake.Clear();
  }
  return false;
}

void SimTcpServer::Serve() {
  while (!m_bStop) {
    std::chrono::milliseconds down{0};
    if (m_Core.TakeDropRequest(&down)) {
      // Away: nobody listens until the down time is over.
      m_Listener.Close();
      if (!SleepUnlessStopped(down)) break;
      while (!m_bStop && m_Listener.Listen(m_szBindHost, m_nPort) < 0)
        SleepUnlessStopped(std::chrono::milliseconds(kPollMs));
      continue;
    }
    const int fd = m_Listener.Accept(&m_Wake, kPollMs);
    if (fd == -2) m_Wake.Clear();
    if (fd >= 0) Session(fd);
  }
}

void SimTcpServer::Session(int fd) {
  TcpSocket sock(fd);
  // A reset asked for while no host was connected does not hit the next connection.
  m_bReset = false;
  m_Core.BeginSession([&sock](const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    // Send may take only part of a frame, so the rest is offered again until all is out or the
    // socket fails.
    while (done < size) {
      int code = 0;
      const long n = sock.Send(data + done, size - done, &code);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  });
  std::atomic<bool> end{false};
  std::thread writer([&] {
    while (!end && !m_bStop) {
      if (m_Core.PumpReply(std::chrono::milliseconds(kPollMs)) == SimWireCore::kDrop) {
        end = true;
        m_Wake.Signal();
      }
    }
  });
  std::uint8_t buffer[4096];
  while (!end && !m_bStop && !m_bReset) {
    const int w = WaitReadable(sock.Fd(), &m_Wake, kPollMs);
    if (w == -2) {
      m_Wake.Clear();
      continue;
    }
    if (w != 1) continue;
    int code = 0;
    const long n = sock.Recv(buffer, sizeof buffer, &code);
    if (n <= 0) break;  // the host closed or reset the connection
    if (m_Core.OnBytes(buffer, static_cast<std::size_t>(n)) == SimWireCore::kDrop) {
      if (m_Core.FramesRefused()) TraceOut("SimTcpServer: frame refused, dropping the connection\n");
      break;
    }
  }
  // The writer is joined before EndSession and before the socket closes, because the send function
  // it uses refers to the local sock.
  end = true;
  m_Core.Sim().Interrupt();
  writer.join();
  m_Core.Sim().ClearInterrupt();
  m_Core.EndSession();
  if (m_bReset.exchange(false))
    sock.Abort();
  else
    sock.Close();
  m_Wake.Signal();  // the serve loop looks at a pending drop at once
}

}  // namespace nalto
