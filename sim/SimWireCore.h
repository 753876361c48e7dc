#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "FirmwareSim.h"
#include "SimFrameParser.h"

namespace nalto {

// Settings of a simulator served on a wire (TCP frames or a pseudo-terminal).
struct SimWireOptions {
  // A frame announcing a longer piece is refused: the server drops the
  // connection.
  std::uint32_t maxPiece = 1u << 20;
  // Keep the first captureLimit frames received, whole.
  std::size_t captureLimit = 0;
  // Drop the link once this many scans were released (0: never), and keep
  // it away for dropDownTime.
  std::uint32_t dropAfterScans = 0;
  std::chrono::milliseconds dropDownTime{2000};
  // Go silent (answer nothing) once this many scans were released (0:
  // never), for silentTime.
  std::uint32_t silentAfterScans = 0;
  std::chrono::milliseconds silentTime{0};
  // Report the instrument shutting down (system status bits: 0x01 the user
  // button, 0x10 a critical battery) with the scans after this many were
  // released (0: never).
  std::uint32_t shutdownAfterScans = 0;
  std::uint32_t shutdownBits = 0x01;
};

// The framing side shared by the wire servers: turns frames from the host
// into firmware messages, answers heartbeats, sends the firmware's replies
// back as frames, and carries the wire faults.
class SimWireCore {
 public:
  using SendFn = std::function<bool(const std::uint8_t* data, std::size_t size)>;
  enum Verdict { kGoOn, kDrop };

  SimWireCore(FirmwareSim& sim, const SimWireOptions& options);

  // One session per connection (TCP) or per opening of the line (pty).
  void BeginSession(SendFn send);
  void EndSession();
  // Bytes from the host. kDrop: the session must end (a refused frame, a
  // link drop that is due).
  Verdict OnBytes(const std::uint8_t* data, std::size_t size);
  // Sends the firmware's next reply, if one comes within `wait`. kDrop
  // when a link drop became due with this reply.
  Verdict PumpReply(std::chrono::milliseconds wait);

  // Faults.
  void Silence(std::chrono::milliseconds duration);
  bool Silent() const;
  // The next reply frame stops after `bytes` bytes; the rest never comes
  // (a firmware that dies in the middle of a frame).
  void CutNextFrame(std::size_t bytes);
  // Asks the server to drop the link (its loop polls DropRequested).
  void RequestDrop(std::chrono::milliseconds downTime);
  bool TakeDropRequest(std::chrono::milliseconds* downTime);

  // Read-outs.
  std::vector<std::vector<std::uint8_t>> Frames() const;
  std::uint32_t HeartbeatsAnswered() const { return m_nHeartbeats.load(); }
  std::uint32_t FramesRefused() const { return m_nRefused.load(); }
  std::uint32_t Sessions() const { return m_nSessions.load(); }
  std::uint32_t Drops() const { return m_nDrops.load(); }
  FirmwareSim& Sim() { return m_rSim; }

 private:
  void OnFrame(const NetFrameHeader& h, const std::uint8_t* frame, std::size_t size);
  bool Send(std::uint8_t type, std::uint32_t extra, const std::uint8_t* data, std::size_t size);

  FirmwareSim& m_rSim;
  const SimWireOptions m_Options;
  SimFrameParser m_Parser;
  mutable std::mutex m_Lock;  // send function, captures, fault state
  SendFn m_Send;
  std::vector<std::vector<std::uint8_t>> m_Frames;
  std::chrono::steady_clock::time_point m_SilentUntil{};
  bool m_bDropRequested = false;
  std::chrono::milliseconds m_DropDownTime{0};
  bool m_bDropAfterReply = false;
  bool m_bSilenceAfterReply = false;
  std::size_t m_nCutNext = 0;  // 0: no cut
  std::uint32_t m_nReleases = 0;
  std::atomic<std::uint32_t> m_nHeartbeats{0};
  std::atomic<std::uint32_t> m_nRefused{0};
  std::atomic<std::uint32_t> m_nSessions{0};
  std::atomic<std::uint32_t> m_nDrops{0};
};

}  // namespace nalto
