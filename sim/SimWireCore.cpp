/*
 * Translates between frames on the wire and messages of the simulator, and applies the faults on
 * the way. Between BeginSession and EndSession a server feeds host bytes to OnBytes and calls
 * PumpReply for the replies, which may happen on two threads. Both return kDrop while a drop is
 * requested, and the server then collects the request with TakeDropRequest. Silent and Send take
 * m_Lock themselves and the mutex is not recursive, so they must be called without it.
 */
#include "SimWireCore.h"

#include <cstring>

namespace nalto {

SimWireCore::SimWireCore(FirmwareSim& sim, const SimWireOptions& options)
    : m_rSim(sim), m_Options(options), m_Parser(options.maxPiece) {}

// Clears the parser and old replies before the new send function is in place, so nothing from the
// last connection reaches this one. The count of released scans and a running silence carry over.
void SimWireCore::BeginSession(SendFn send) {
  m_Parser.Reset();
  m_rSim.ClearInterrupt();
  m_rSim.DiscardReplies();
  std::lock_guard<std::mutex> g(m_Lock);
  m_Send = std::move(send);
  m_bDropAfterReply = false;
  m_nSessions.fetch_add(1);
}

void SimWireCore::EndSession() {
  {
    std::lock_guard<std::mutex> g(m_Lock);
    // The send function may refer to the server's socket, so it must be gone before that socket
    // is.
    m_Send = nullptr;
  }
  m_Parser.Reset();
  m_rSim.DiscardReplies();
}

SimWireCore::Verdict SimWireCore::OnBytes(const std::uint8_t* data, std::size_t size) {
  const bool ok = m_Parser.Feed(
      data, size,
      [this](const NetFrameHeader& h, const std::uint8_t* f, std::size_t n) { OnFrame(h, f, n); });
  if (!ok) {
    m_nRefused.fetch_add(1);
    return kDrop;
  }
  std::lock_guard<std::mutex> g(m_Lock);
  return m_bDropRequested ? kDrop : kGoOn;
}

void SimWireCore::OnFrame(const NetFrameHeader& h, const std::uint8_t* frame, std::size_t size) {
  {
    std::lock_guard<std::mutex> g(m_Lock);
    // Captured ahead of the silence test, so frames that get no answer are recorded too.
    if (m_Frames.size() < m_Options.captureLimit) m_Frames.emplace_back(frame, frame + size);
  }
  // During a silence the frame does not reach the simulator either, and a scan release in it is
  // not counted.
  if (Silent()) return;
  const std::uint8_t* body = frame + NetFrameHeader::kSize;
  if (h.type == NetFrameHeader::kTypeHeartbeat) {
    // The firmware repeats marker and counter in a 16-byte answer.
    std::uint8_t reply[NetHeartbeat::kSize] = {};
    // Copies at most the size of the answer. A shorter heartbeat, say 8 bytes, leaves the other 8
    // zero.
    std::memcpy(reply, body, h.firstLength < sizeof reply ? h.firstLength : sizeof reply);
    if (Send(NetFrameHeader::kTypeHeartbeat, NetFrameHeader::kHeartbeatExtra, reply, sizeof reply))
      m_nHeartbeats.fetch_add(1);
    return;
  }
  const std::size_t length = std::size_t(h.firstLength) + h.secondLength;
  // An empty message has no first byte to test below.
  if (length == 0) return;
  if (body[0] == SIM_RELEASESCAN) {
    std::lock_guard<std::mutex> g(m_Lock);
    ++m_nReleases;
    // Compared for equality, so each fault strikes once: with dropAfterScans 3 the third release
    // arms it and the fourth does not. The flags are set before HostWrite, so that PumpReply finds
    // them when the reply to this release comes.
    if (m_Options.dropAfterScans && m_nReleases == m_Options.dropAfterScans) m_bDropAfterReply = true;
    if (m_Options.silentAfterScans && m_nReleases == m_Options.silentAfterScans) m_bSilenceAfterReply = true;
    if (m_Options.shutdownAfterScans && m_nReleases == m_Options.shutdownAfterScans) {
      m_rSim.SetSystemStatus(m_Options.shutdownBits);
    }
  }
  m_rSim.HostWrite(body, length);
}

SimWireCore::Verdict SimWireCore::PumpReply(std::chrono::milliseconds wait) {
  std::vector<std::uint8_t> reply;
  // Waits without m_Lock, which leaves OnBytes free to work meanwhile. When no reply comes, a
  // requested drop is still reported, so an idle link drops too.
  if (!m_rSim.DeviceRead(reply, wait)) {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_bDropRequested ? kDrop : kGoOn;
  }
  // A drop or a silence due with the release of a scan lets that
  // release's reply out first.
  bool dropNow = false, silenceNow = false;
  {
    std::lock_guard<std::mutex> g(m_Lock);
    dropNow = m_bDropAfterReply;
    silenceNow = m_bSilenceAfterReply;
  }
  // A reply that falls into a silence is taken from the simulator and discarded, not sent later. A
  // cut stays armed for the next reply that does go out.
  if (!Silent()) {
    std::size_t cut = 0;
    {
      std::lock_guard<std::mutex> g(m_Lock);
      cut = m_nCutNext;
      m_nCutNext = 0;
    }
    if (cut) {
      std::vector<std::uint8_t> frame(NetFrameHeader::kSize + reply.size());
      NetFrameHeader h;
      h.firstLength = static_cast<std::uint32_t>(reply.size());
      h.Encode(frame.data());
      std::memcpy(frame.data() + NetFrameHeader::kSize, reply.data(), reply.size());
      std::lock_guard<std::mutex> g(m_Lock);
      // The header announces the full reply while only the first bytes follow. The cut counts from
      // the start of the header, and one beyond the end sends the whole frame.
      if (m_Send) m_Send(frame.data(), cut < frame.size() ? cut : frame.size());
    } else {
      Send(NetFrameHeader::kTypeMessage, 0, reply.data(), reply.size());
    }
  }
  std::lock_guard<std::mutex> g(m_Lock);
  if (silenceNow) {
    m_bSilenceAfterReply = false;
    m_SilentUntil = std::chrono::steady_clock::now() + m_Options.silentTime;
  }
  if (dropNow) {
    m_bDropAfterReply = false;
    m_bDropRequested = true;
    m_DropDownTime = m_Options.dropDownTime;
  }
  return m_bDropRequested ? kDrop : kGoOn;
}

bool SimWireCore::Send(std::uint8_t type, std::uint32_t extra, const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> frame(NetFrameHeader::kSize + size);
  NetFrameHeader h;
  h.type = type;
  h.firstLength = static_cast<std::uint32_t>(size);
  h.extra = extra;
  h.Encode(frame.data());
  if (size) std::memcpy(frame.data() + NetFrameHeader::kSize, data, size);
  // The lock is held through the send, so a heartbeat answer and a reply from two threads cannot
  // mix their bytes, and EndSession waits for a send in progress.
  std::lock_guard<std::mutex> g(m_Lock);
  return m_Send && m_Send(frame.data(), frame.size());
}

void SimWireCore::Silence(std::chrono::milliseconds duration) {
  std::lock_guard<std::mutex> g(m_Lock);
  // Replaces a running silence instead of adding to it; a duration of 0 ends it.
  m_SilentUntil = std::chrono::steady_clock::now() + duration;
}

bool SimWireCore::Silent() const {
  std::lock_guard<std::mutex> g(m_Lock);
  return std::chrono::steady_clock::now() < m_SilentUntil;
}

void SimWireCore::CutNextFrame(std::size_t bytes) {
  std::lock_guard<std::mutex> g(m_Lock);
  m_nCutNext = bytes;
}

void SimWireCore::RequestDrop(std::chrono::milliseconds downTime) {
  std::lock_guard<std::mutex> g(m_Lock);
  // A second request before the first is taken only changes the down time, and the two count as
  // one drop.
  m_bDropRequested = true;
  m_DropDownTime = downTime;
}

bool SimWireCore::TakeDropRequest(std::chrono::milliseconds* downTime) {
  std::lock_guard<std::mutex> g(m_Lock);
  if (!m_bDropRequested) return false;
  m_bDropRequested = false;
  m_nDrops.fetch_add(1);
  if (downTime) *downTime = m_DropDownTime;
  return true;
}

std::vector<std::vector<std::uint8_t>> SimWireCore::Frames() const {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_Frames;
}

}  // namespace nalto
