#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "SerialPort.h"
#include "SimWireCore.h"
#include "WakeFd.h"

namespace nalto {

// The firmware simulator served as a serial instrument on the master side
// of a pseudo-terminal. The host opens the slave side as its serial port.
// With a link path the server keeps a symbolic link there pointing at the
// current slave, so that the host finds the instrument again after the
// master was closed and a new pseudo-terminal opened.
class SimPtyServer {
 public:
  explicit SimPtyServer(FirmwareSim& sim, const SimWireOptions& options = SimWireOptions{});
  ~SimPtyServer();
  SimPtyServer(const SimPtyServer&) = delete;
  SimPtyServer& operator=(const SimPtyServer&) = delete;

  // Opens a pseudo-terminal and serves it. Returns the path the host opens
  // (the link path when given, else the slave's path), empty on failure.
  std::string Start(const std::string& linkPath = "");
  // The simulator goes away: the master is closed (the line hangs up).
  void Stop();
  // The path the host opens.
  std::string Path() const;
  std::string SlavePath() const;
  SimWireCore& Core() { return m_Core; }

  // Faults: the master is closed and a new pseudo-terminal comes after
  // downTime; silence.
  void DropLink(std::chrono::milliseconds downTime) {
    m_Core.RequestDrop(downTime);
    m_Wake.Signal();
  }
  void Silence(std::chrono::milliseconds duration) { m_Core.Silence(duration); }

 private:
  bool OpenPty();
  void Serve();
  bool SleepUnlessStopped(std::chrono::milliseconds d);

  SimWireCore m_Core;
  std::string m_szLinkPath;
  mutable std::mutex m_PathLock;
  PtyMaster m_Master;
  std::string m_szSlavePath;
  WakeFd m_Wake;
  std::thread m_Thread;
  std::atomic<bool> m_bStop{false};
};

}  // namespace nalto
