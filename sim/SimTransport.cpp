/*
 * Carries messages between a host and the simulator within one process, without framing. Read,
 * ReadAll and Write first pass through Usable, which asks the simulator for its link state, so a
 * dropped link fails the operation. A reply too large for ReadAll is parked in m_vHeld, and
 * NextMessage hands it out before it asks the simulator again. Write throws away whatever reply is
 * still waiting, which keeps each exchange to one request and its own answers.
 */
#include "SimTransport.h"

#include <algorithm>
#include <cstring>

namespace nalto {

SimTransport::SimTransport(std::shared_ptr<FirmwareSim> sim, std::int32_t commType,
                           std::chrono::milliseconds readTimeout)
    : m_pSim(std::move(sim)), m_nCommType(commType), m_readTimeout(readTimeout) {}

// The shared pointer gets a deleter that does nothing, so the caller's simulator is not destroyed
// with the transport.
SimTransport::SimTransport(FirmwareSim& sim, std::int32_t commType, std::chrono::milliseconds readTimeout)
    : SimTransport(std::shared_ptr<FirmwareSim>(&sim, [](FirmwareSim*) {}), commType, readTimeout) {}

SimTransport::~SimTransport() { Close(); }

void SimTransport::SetDeviceParam(const void*) {}

std::int32_t SimTransport::Open() {
  if (m_bOpen.load()) return 0;
  if (!m_pSim || !m_pSim->LinkUp()) return -1;
  {
    // A reply held since an earlier opening must not answer the first read of this one.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vHeld.clear();
    m_bHeld = false;
  }
  m_bLost = false;
  m_bOpen = true;
  m_nConnState = CONN_GOOD;
  return 0;
}

std::int32_t SimTransport::Close() {
  m_bOpen = false;
  m_bLost = false;
  m_nConnState = CONN_NONE;
  return 0;
}

bool SimTransport::IsOpen() { return m_bOpen.load(); }

std::int32_t SimTransport::GetConnState() {
  std::int32_t state = CONN_NONE;
  if (m_bOpen.load()) {
    // A loss is noticed only when this runs, and then it sticks. With automatic reconnection the
    // first call after the link is back clears it; without it CONN_LOST remains until Close and
    // Open.
    if (!m_pSim->LinkUp()) {
      m_bLost = true;
    } else if (m_bLost.load() && m_bAutoReconnect.load()) {
      m_bLost = false;
    }
    state = m_bLost.load() ? CONN_LOST : CONN_GOOD;
  }
  m_nConnState = state;
  return state;
}

void SimTransport::ForceDisconnect(bool) { Close(); }

bool SimTransport::Usable() {
  if (!m_bOpen.load()) return false;
  return GetConnState() == CONN_GOOD;
}

bool SimTransport::NextMessage(std::vector<std::uint8_t>& out) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bHeld) {
      out = std::move(m_vHeld);
      m_vHeld.clear();
      m_bHeld = false;
      return true;
    }
  }
  // Called without m_mutex, so that a read waiting up to m_readTimeout does not block Open or
  // Write on the held message.
  return m_pSim->DeviceRead(out, m_readTimeout);
}

std::int32_t SimTransport::Read(std::uint8_t* buffer, std::uint32_t size, std::uint32_t* received) {
  if (received) *received = 0;
  std::vector<std::uint8_t> msg;
  // The tests run from left to right, so a null buffer or a lost link fails before any message is
  // taken from the simulator.
  if (!buffer || !Usable() || !NextMessage(msg) || msg.size() > size) {
    // A message larger than the read is lost with the failed read.
    ++m_nFailed;
    return -1;
  }
  std::memcpy(buffer, msg.data(), msg.size());
  if (received) *received = static_cast<std::uint32_t>(msg.size());
  ++m_nRead;
  return 0;
}

std::int32_t SimTransport::ReadAll(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* received) {
  if (received) *received = 0;
  std::vector<std::uint8_t> msg;
  if (!buffer || !Usable() || !NextMessage(msg)) {
    ++m_nFailed;
    return -1;
  }
  // With 300 bytes waiting and a capacity of 256 the call fails and received stays 0. A second
  // call with 512 gets the same 300 bytes, unless a Write or an Open came between.
  if (msg.size() > capacity) {
    // Too large: it stays the next message.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vHeld = std::move(msg);
    m_bHeld = true;
    ++m_nFailed;
    return -1;
  }
  std::memcpy(buffer, msg.data(), msg.size());
  if (received) *received = static_cast<std::uint32_t>(msg.size());
  ++m_nRead;
  return 0;
}

std::int32_t SimTransport::Write(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                                 std::uint32_t dataLength) {
  // A null pointer is accepted with length 0. The sum is taken in 64 bits, since 0xFFFFFFFF + 2
  // would wrap to 1 in 32 bits and pass the limit.
  if ((!head && headLength) || (!data && dataLength) ||
      std::uint64_t{headLength} + dataLength > kMaxMessage || !Usable()) {
    ++m_nFailed;
    return -1;
  }
  std::vector<std::uint8_t> msg(head, head + headLength);
  if (dataLength) msg.insert(msg.end(), data, data + dataLength);
  {
    // A reply held back belongs to the exchange before this one.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vHeld.clear();
    m_bHeld = false;
  }
  // Old replies go before the message is handed over; done afterwards, this could throw away the
  // answer to the message itself.
  m_pSim->DiscardReplies();
  m_pSim->HostWrite(msg.data(), msg.size());
  ++m_nWritten;
  return 0;
}

std::int32_t SimTransport::Write(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t* written) {
  if (written) *written = 0;
  const std::int32_t r = Write(buffer, length, nullptr, 0);
  if (r == 0 && written) *written = length;
  return r;
}

void SimTransport::GetCommStats(std::uint32_t* a, std::uint32_t* b, std::uint32_t* c) {
  if (a) *a = m_nWritten.load();
  if (b) *b = m_nRead.load();
  if (c) *c = m_nFailed.load();
}

}  // namespace nalto
