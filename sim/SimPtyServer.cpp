#include "SimPtyServer.h"

#include <filesystem>
#include <system_error>

#include "TraceOut.h"

namespace nalto {

namespace {
constexpr int kPollMs = 50;
}

SimPtyServer::SimPtyServer(FirmwareSim& sim, const SimWireOptions& options) : m_Core(sim, options) {}

SimPtyServer::~SimPtyServer() {
  Stop();
  if (!m_szLinkPath.empty()) {
    std::error_code ec;
    std::filesystem::remove(m_szLinkPath, ec);
  }
}

bool SimPtyServer::OpenPty() {
  if (!m_Master.Open()) return false;
  std::lock_guard<std::mutex> g(m_PathLock);
  m_szSlavePath = m_Master.SlavePath();
  if (!m_szLinkPath.empty()) {
    // Replace the link in one step: a new link under a temporary name,
    // renamed over the old one.
    const std::string tmp = m_szLinkPath + ".new";
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    std::filesystem::create_symlink(m_szSlavePath, tmp, ec);
    if (!ec) std::filesystem::rename(tmp, m_szLinkPath, ec);
    if (ec) return false;
  }
  return true;
}

std::string SimPtyServer::Start(const std::string& linkPath) {
  Stop();
  m_szLinkPath = linkPath;
  if (!OpenPty()) return std::string();
  m_bStop = false;
  m_Wake.Clear();
  m_Thread = std::thread(&SimPtyServer::Serve, this);
  return Path();
}

void SimPtyServer::Stop() {
  if (m_Thread.joinable()) {
    m_bStop = true;
    m_Wake.Signal();
    m_Core.Sim().Interrupt();
    m_Thread.join();
    m_Core.Sim().ClearInterrupt();
  }
  m_Master.Close();
}

std::string SimPtyServer::Path() const {
  std::lock_guard<std::mutex> g(m_PathLock);
  return m_szLinkPath.empty() ? m_szSlavePath : m_szLinkPath;
}

std::string SimPtyServer::SlavePath() const {
  std::lock_guard<std::mutex> g(m_PathLock);
  return m_szSlavePath;
}

bool SimPtyServer::SleepUnlessStopped(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!m_bStop) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    WaitReadable(-1, &m_Wake, static_cast<int>(left.count() < kPollMs ? left.count() : kPollMs));
    m_Wake.Clear();
  }
  return false;
}

void SimPtyServer::Serve() {
  while (!m_bStop) {
    // One session per pseudo-terminal; it ends with a drop or a stop.
    m_Core.BeginSession([this](const std::uint8_t* data, std::size_t size) {
      return m_Master.Write(data, size, nullptr, 5000) == static_cast<long>(size);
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
    bool hostThere = false;
    bool refused = false;
    std::uint8_t buffer[4096];
    while (!end && !m_bStop) {
      const long n = m_Master.Read(buffer, sizeof buffer, &m_Wake, kPollMs);
      if (n == -2) {
        m_Wake.Clear();
        continue;
      }
      if (n == -3 || n == -1) {
        // No host on the line: what it left half sent is void.
        if (hostThere) {
          hostThere = false;
          m_Core.EndSession();
          m_Core.BeginSession([this](const std::uint8_t* data, std::size_t size) {
            return m_Master.Write(data, size, nullptr, 5000) == static_cast<long>(size);
          });
        }
        SleepUnlessStopped(std::chrono::milliseconds(5));
        continue;
      }
      if (n <= 0) continue;
      hostThere = true;
      if (m_Core.OnBytes(buffer, static_cast<std::size_t>(n)) == SimWireCore::kDrop) {
        refused = m_Core.FramesRefused() > 0;
        if (refused) TraceOut("SimPtyServer: frame refused, closing the line\n");
        break;
      }
    }
    end = true;
    m_Core.Sim().Interrupt();
    writer.join();
    m_Core.Sim().ClearInterrupt();
    m_Core.EndSession();
    if (m_bStop) break;
    std::chrono::milliseconds down{0};
    const bool dropped = m_Core.TakeDropRequest(&down);
    if (!dropped && !refused) continue;
    // The line goes away: close the master (the host's side hangs up) and
    // come back on a new pseudo-terminal after the down time. The link goes
    // first, so that no host follows it to the freed terminal number, which
    // the next pseudo-terminal opened on the machine may get.
    if (!m_szLinkPath.empty()) {
      std::error_code ec;
      std::filesystem::remove(m_szLinkPath, ec);
    }
    m_Master.Close();
    if (!SleepUnlessStopped(down)) break;
    while (!m_bStop && !OpenPty()) SleepUnlessStopped(std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace nalto
