/*
 * Plays the device end of a framed USB message exchange, so host code can run without hardware.
 * HostWriteTo records a write and passes it to OnControl or OnData, and a completed message goes
 * on to the peer through Deliver. In the other direction a thread takes the peer's messages,
 * FrameReply cuts them into packets, and HostReadFrom waits on m_Cond for them. m_Lock guards the
 * packet queues, the records and the long-message state, and calls into the peer are made without
 * it.
 */
#include "SimUsbInstrument.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace nalto {

namespace {
constexpr std::size_t kPacket = 64;
constexpr std::uint8_t kTestBit = 0x80;
}  // namespace

SimUsbInstrument::SimUsbInstrument(SimUsbConfig config, std::shared_ptr<UsbMessagePeer> peer)
    : m_Config(config), m_pPeer(std::move(peer)) {
  // Started in the body, when every member the loop uses is built. Without a peer there is no
  // thread, and messages for the host come from InjectReply or InjectRaw.
  if (m_pPeer) m_PeerThread = std::thread([this] { PeerLoop(); });
}

SimUsbInstrument::~SimUsbInstrument() {
  // The flag is set before the interrupt, so a DeviceRead that returns early finds it at the loop
  // test. The join must come before the members the thread uses are destroyed.
  m_bStop.store(true);
  if (m_pPeer) m_pPeer->Interrupt();
  if (m_PeerThread.joinable()) m_PeerThread.join();
}

// The generic driver has a single IN pipe, so pipes 2 and 4 both map to queue 2 and their packets
// keep the order in which they were queued.
int SimUsbInstrument::InPipe(int pipe) const { return m_Config.kind == SimUsbKind::Generic ? 2 : pipe; }

void SimUsbInstrument::PeerLoop() {
  std::vector<std::uint8_t> message;
  while (!m_bStop.load()) {
    if (!m_pPeer->DeviceRead(message, std::chrono::milliseconds(20))) continue;
    // The message has already been taken from the peer, so one that arrives while silent or
    // unplugged is dropped, not sent later.
    if (m_bSilent.load() || !m_bPlugged.load()) continue;
    std::lock_guard<std::mutex> g(m_Lock);
    FrameReply(message);
  }
}

long SimUsbInstrument::HostWriteTo(int pipe, const std::uint8_t* data, std::size_t size) {
  if (!m_bPlugged.load()) return -ENODEV;
  std::vector<std::vector<std::uint8_t>> deliver;
  {
    std::lock_guard<std::mutex> g(m_Lock);
    m_Transcript.push_back({true, pipe, size, std::vector<std::uint8_t>(data, data + size)});
    // With one OUT pipe the generic driver's traffic is told apart by state: while a long message
    // is being received every write is data, otherwise control.
    bool control = m_Config.kind == SimUsbKind::Generic ? !m_bReceiving : pipe == 3;
    if (control)
      OnControl(data, size);
    else
      OnData(data, size);
    if (!m_bReceiving && !m_LongMessage.empty()) {
      deliver.push_back(std::move(m_LongMessage));
      m_LongMessage.clear();
    }
  }
  // Deliver takes m_Lock itself, so calling it inside the block above would deadlock.
  for (auto& m : deliver) Deliver(std::move(m));
  return static_cast<long>(size);
}

void SimUsbInstrument::OnControl(const std::uint8_t* data, std::size_t size) {
  if (size != kPacket) return;  // the device ignores anything but a whole control packet
  std::uint8_t type = data[0], seq = data[1];
  std::uint16_t length = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
  const std::uint8_t* payload = data + 4;
  switch (type) {
    case 8: {
      if (length > 60) return;
      std::vector<std::uint8_t> message(payload, payload + length);
      m_LongMessage = std::move(message);  // delivered by the caller once unlocked
      return;
    }
    case 10: {
      if (m_Config.refuseLong) {
        QueueControl(12, seq, nullptr, 0);
        return;
      }
      // The big-endian total counts the bytes still to come, not the head in this packet. With
      // length 12 and total 100, 8 head bytes are stored here and the message is whole at 108
      // bytes.
      m_nLongTotal = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                     (std::uint32_t{payload[2]} << 8) | payload[3];
      m_nLongHead = length > 4 && length <= 60 ? length - 4u : 0u;
      m_LongMessage.assign(payload + 4, payload + 4 + m_nLongHead);
      QueueControl(10, seq, payload, std::min<std::uint16_t>(length, 60));
      // A total of zero leaves nothing to receive; the head is then cleared so that HostWriteTo
      // does not deliver it.
      m_bReceiving = m_nLongTotal > 0;
      if (!m_bReceiving) m_LongMessage.clear();
      return;
    }
    case 13:
      if (!m_Config.failVersion) QueueControl(13, seq, m_Config.version.data(), 4);
      return;
    case 14:
    case 15: {
      m_bTestMode = type == 14;
      std::uint8_t word[4];
      std::memcpy(word, m_Config.version.data(), 4);
      // With the default version word the first byte goes from 1 to 0x81 on type 14 and back to 1
      // on type 15.
      word[0] = static_cast<std::uint8_t>(m_bTestMode ? (word[0] | kTestBit) : (word[0] & ~kTestBit));
      QueueControl(type, seq, word, 4);
      return;
    }
    case 16:
      QueueControl(16, seq, nullptr, 0);
      return;
    default:
      return;
  }
}

void SimUsbInstrument::OnData(const std::uint8_t* data, std::size_t size) {
  if (!m_bReceiving) return;
  m_LongMessage.insert(m_LongMessage.end(), data, data + size);
  std::size_t got = m_LongMessage.size() - m_nLongHead;
  if (got < m_nLongTotal) {
    // The generic driver's device acknowledges every chunk but the last.
    if (m_Config.kind == SimUsbKind::Generic) {
      std::uint8_t ack = 1;
      QueueData(2, &ack, 1, false);
    }
    // Keep the message held back until it is whole.
    return;
  }
  m_bReceiving = false;
}

void SimUsbInstrument::Deliver(std::vector<std::uint8_t> message) {
  {
    std::lock_guard<std::mutex> g(m_Lock);
    m_HostMessages.push_back(message);
  }
  if (m_pPeer) m_pPeer->HostWrite(message.data(), message.size());
}

// Needs m_Lock held by the caller, as do QueueData and FrameReply. The packet has 64 bytes
// whatever the payload, padded with zeros.
void SimUsbInstrument::QueueControl(std::uint8_t type, std::uint8_t seq, const std::uint8_t* payload,
                                    std::uint16_t length) {
  std::vector<std::uint8_t> p(kPacket, 0);
  p[0] = type;
  p[1] = seq;
  p[2] = static_cast<std::uint8_t>(length >> 8);
  p[3] = static_cast<std::uint8_t>(length);
  if (length) std::memcpy(p.data() + 4, payload, std::min<std::size_t>(length, 60));
  m_In[InPipe(2)].push_back(std::move(p));
  m_Cond.notify_all();
}

void SimUsbInstrument::QueueData(int pipe, const std::uint8_t* data, std::size_t size, bool endWithZlp) {
  std::size_t unit = m_Config.kind == SimUsbKind::Generic    ? m_Config.inPacket
                     : m_Config.kind == SimUsbKind::BulkPipe ? 512
                                                             : 4096;
  auto& q = m_In[InPipe(pipe)];
  // For the generic driver with 512-byte packets, 1300 bytes become 512, 512 and 276.
  for (std::size_t off = 0; off < size; off += unit)
    q.emplace_back(data + off, data + off + std::min(unit, size - off));
  if (endWithZlp) q.emplace_back();
  m_Cond.notify_all();
}

void SimUsbInstrument::FrameReply(const std::vector<std::uint8_t>& message) {
  if (message.size() <= 60) {
    QueueControl(9, ++m_nSeq, message.data(), static_cast<std::uint16_t>(message.size()));
    return;
  }
  std::uint32_t total = static_cast<std::uint32_t>(message.size());
  std::uint8_t head[4] = {static_cast<std::uint8_t>(total >> 24), static_cast<std::uint8_t>(total >> 16),
                          static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
  // The announcement goes in before the data, since the generic driver puts both in one queue.
  QueueControl(11, ++m_nSeq, head, 4);
  // A read ends at a packet shorter than inPacket. A 1024-byte reply in 512-byte packets has none,
  // so an empty packet marks its end.
  bool zlp = m_Config.kind == SimUsbKind::Generic && m_Config.zeroLengthPacket &&
             message.size() % m_Config.inPacket == 0;
  QueueData(4, message.data(), message.size(), zlp);
}

void SimUsbInstrument::InjectReply(std::vector<std::uint8_t> message) {
  std::lock_guard<std::mutex> g(m_Lock);
  FrameReply(message);
}

void SimUsbInstrument::InjectRaw(int pipe, std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> g(m_Lock);
  auto& q = m_In[InPipe(pipe)];
  if (m_Config.kind != SimUsbKind::Generic || bytes.size() <= m_Config.inPacket) {
    q.push_back(std::move(bytes));
  } else {
    // A transfer travels as packets of the pipe's size.
    for (std::size_t off = 0; off < bytes.size(); off += m_Config.inPacket)
      q.emplace_back(
          bytes.begin() + static_cast<std::ptrdiff_t>(off),
          bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), off + m_Config.inPacket)));
  }
  m_Cond.notify_all();
}

long SimUsbInstrument::HostReadFrom(int pipe, std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs,
                                    const std::atomic<bool>* cancel) {
  std::unique_lock<std::mutex> g(m_Lock);
  auto& q = m_In[InPipe(pipe)];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t got = 0;
  bool generic = m_Config.kind == SimUsbKind::Generic;
  for (;;) {
    bool ready = m_Cond.wait_until(
        g, deadline, [&] { return !q.empty() || !m_bPlugged.load() || (cancel && cancel->load()); });
    if (!m_bPlugged.load()) return -ENODEV;
    if (cancel && cancel->load()) return -ECANCELED;
    if (!ready) {
      if (got) break;
      return -ETIMEDOUT;
    }
    std::vector<std::uint8_t>& packet = q.front();
    if (!generic) {
      // A driver's pipe hands out what the read can take and keeps the rest.
      std::size_t n = std::min(size, packet.size());
      std::memcpy(buffer, packet.data(), n);
      packet.erase(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
      if (packet.empty()) q.pop_front();
      got = n;
      break;
    }
    // A packet too big for the space left stays queued for the next read if this one already has
    // bytes.
    if (packet.size() > size - got) {
      if (got) break;
      // The packet does not fit the read: on a real bus it is lost.
      q.pop_front();
      return -EOVERFLOW;
    }
    if (!packet.empty()) std::memcpy(buffer + got, packet.data(), packet.size());
    got += packet.size();
    bool shortPacket = packet.size() < m_Config.inPacket;
    q.pop_front();
    if (shortPacket || got == size) break;
  }
  m_Transcript.push_back({false, pipe, size, std::vector<std::uint8_t>(buffer, buffer + got)});
  return static_cast<long>(got);
}

void SimUsbInstrument::WakeReaders() {
  // Taking the lock keeps the notice from falling between a reader's test of *cancel and its wait.
  // Set *cancel before calling.
  std::lock_guard<std::mutex> g(m_Lock);
  m_Cond.notify_all();
}

void SimUsbInstrument::Unplug() {
  std::lock_guard<std::mutex> g(m_Lock);
  m_bPlugged.store(false);
  m_In.clear();
  m_bReceiving = false;
  m_LongMessage.clear();
  m_Cond.notify_all();
}

void SimUsbInstrument::Replug() {
  std::lock_guard<std::mutex> g(m_Lock);
  // Cleared again because PeerLoop tests the plug before it takes the lock, and InjectReply does
  // not test it, so packets can be queued after Unplug.
  m_In.clear();
  m_bPlugged.store(true);
}

std::vector<SimUsbTransfer> SimUsbInstrument::Transcript() {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_Transcript;
}

void SimUsbInstrument::ClearTranscript() {
  std::lock_guard<std::mutex> g(m_Lock);
  m_Transcript.clear();
  m_HostMessages.clear();
}

std::vector<std::vector<std::uint8_t>> SimUsbInstrument::HostMessages() {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_HostMessages;
}

std::size_t SimUsbInstrument::CountCommand(std::uint8_t command) {
  std::lock_guard<std::mutex> g(m_Lock);
  return static_cast<std::size_t>(
      std::count_if(m_HostMessages.begin(), m_HostMessages.end(),
                    [&](const auto& m) { return !m.empty() && m[0] == command; }));
}

bool SimUsbInstrument::TestMode() {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_bTestMode;
}

}  // namespace nalto

namespace nalto {

std::size_t SimUsbInstrument::Queued(int pipe) {
  std::lock_guard<std::mutex> g(m_Lock);
  // Counts packets, not bytes. For the generic driver pipes 2 and 4 give the same number.
  return m_In[InPipe(pipe)].size();
}

}  // namespace nalto
