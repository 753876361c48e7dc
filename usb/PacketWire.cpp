/*
 * Turns whole messages into control packets and data chunks, and back, over the raw transfers a
 * derived wire supplies. A successful send keeps m_Lock, and the receive that follows releases it,
 * so no other thread's exchange can come between them. A receive of size 0 only asks for the
 * length: it parks the packet in m_Pending and keeps the lock until a real receive or
 * discardPending. Version and test-mode exchanges take the same lock and keep their result in
 * m_Version. Successful transfers update the tick from which a silent link can be recognised.
 */
#include "PacketWire.h"

#include <algorithm>
#include <cstring>

#include "Tick.h"
#include "TraceOut.h"

namespace nalto {

PacketWire::PacketWire(Traits traits, const UsbTimings& timings)
    : m_Traits(traits), m_Timings(timings), m_nPipeTimeout(timings.pipeTimeout) {}

std::string PacketWire::devicePath() { return m_szPath; }

// Tick 0 means no transfer yet, so a clock that reads exactly 0 is stored as 1.
void PacketWire::MarkTransfer() {
  std::uint32_t now = GetTickMs();
  m_nLastTransferTick.store(now ? now : 1);
}

bool PacketWire::TakeLock() { return m_Lock.Acquire(m_Traits.lockTrace, m_Timings.lockTrace); }

// The flag goes up before the transfers are cancelled, so that one starting just afterwards can
// see it and refuse.
void PacketWire::cancel() {
  m_bCancelled.store(true);
  m_Lock.Cancel();
  CancelTransfers();
}

// Only the thread that holds the lock releases it here. The version is forgotten because the next
// connection may reach another device.
void PacketWire::ResetOnDisconnect() {
  if (m_Lock.HeldByMe()) {
    TraceOut("%s", m_Traits.releaseTrace);
    m_Lock.Release();
  }
  m_bPending = false;
  m_bVersionKnown = false;
}

std::int32_t PacketWire::send(const std::uint8_t* message, std::uint32_t length) {
  return send(nullptr, 0, message, length);
}

// On success the lock stays held for the reply, so the caller must follow with a receive or
// discardPending; on failure it is released here.
std::int32_t PacketWire::send(const std::uint8_t* head, std::uint32_t headLength, const std::uint8_t* data,
                              std::uint32_t dataLength) {
  if (!IsOpen()) return -11;
  if (headLength > ControlPacket::kMaxHead) return -15;
  if (!TakeLock()) return -11;
  std::int32_t r = SendLocked(head, headLength, data, dataLength);
  if (r != 0) m_Lock.Release();
  return r;
}

std::int32_t PacketWire::SendLocked(const std::uint8_t* head, std::uint32_t headLength,
                                    const std::uint8_t* data, std::uint32_t dataLength) {
  std::uint8_t raw[ControlPacket::kSize];
  // A message with a head takes the long form however short its data is, because the short packet
  // has no room set aside for a head.
  if (headLength == 0 && dataLength <= ControlPacket::kPayload) {
    ControlPacket p;
    p.type = ControlPacket::kShortToDevice;
    p.seq = NextSeq();
    p.length = static_cast<std::uint16_t>(dataLength);
    // An empty message may come with a null data pointer, which must not reach memcpy.
    if (dataLength) std::memcpy(p.payload.data(), data, dataLength);
    p.Encode(raw);
    if (WriteControl(raw) < 0) return -2;
    MarkTransfer();
    return 0;
  }
  ControlPacket announce =
      ControlPacket::Long(ControlPacket::kLongToDevice, NextSeq(), dataLength, head, headLength);
  announce.Encode(raw);
  if (WriteControl(raw) < 0) return -2;
  std::uint8_t answerRaw[ControlPacket::kSize];
  // The device must accept the announcement before any data goes out. The answer has to repeat
  // both type and sequence number, so a stale answer to an earlier packet is not taken for
  // consent.
  if (ReadControl(answerRaw) < 0) return -13;
  ControlPacket answer = ControlPacket::Decode(answerRaw);
  if (answer.type == ControlPacket::kLongRefused) return -16;
  if (answer.type != ControlPacket::kLongToDevice || answer.seq != announce.seq) return -13;
  std::uint32_t sent = 0;
  while (sent < dataLength) {
    std::uint32_t chunk = std::min(m_Traits.sendChunk, dataLength - sent);
    long n = WriteData(data + sent, chunk);
    // A partial write is an error too: the device would otherwise count the next chunk's bytes at
    // the wrong place.
    if (n < 0 || static_cast<std::uint32_t>(n) != chunk) {
      TraceOut("Error: sendMessage() failed (%ld)\r\n", n);
      return -17;
    }
    sent += chunk;
    MarkTransfer();
    // No acknowledgement is awaited after the last chunk: with chunks of 512, a 1300-byte message
    // waits twice, after 512 and after 1024 bytes.
    if (m_Traits.chunkAcks && sent < dataLength) {
      TraceOut("sendMessage wait for chunk ack\r\n");
      std::uint8_t ack = 0;
      if (ReadAck(&ack) < 0) {
        TraceOut("Error: sendMessage() failed (%d)\r\n", -4);
        return -17;
      }
    }
  }
  return 0;
}

std::int32_t PacketWire::receive(std::uint8_t* buffer, std::uint32_t size) {
  return receive(nullptr, 0, buffer, size);
}

std::int32_t PacketWire::receive(std::uint8_t* head, std::uint32_t headCapacity, std::uint8_t* buffer,
                                 std::uint32_t size) {
  if (!IsOpen()) return -11;
  // A receive that follows its send already holds the lock; one that does
  // not (a reply read on its own) takes it for itself.
  if (!TakeLock()) return -11;
  // Stays true unless a size query succeeds; then both the lock and the parked packet must outlive
  // this call.
  bool release = true;
  std::int32_t r = ReceiveLocked(head, headCapacity, buffer, size, &release);
  if (release) {
    m_bPending = false;
    m_Lock.Release();
  }
  return r;
}

std::int32_t PacketWire::ReceiveLocked(std::uint8_t* head, std::uint32_t headCapacity, std::uint8_t* buffer,
                                       std::uint32_t size, bool* release) {
  ControlPacket p;
  // After a size query the control packet has already left the pipe, so it is taken from
  // m_Pending; another read would wait for a packet that belongs to the next message.
  if (m_bPending) {
    p = m_Pending;
  } else {
    std::uint8_t raw[ControlPacket::kSize];
    if (ReadControl(raw) < 0) return -4;
    p = ControlPacket::Decode(raw);
  }
  // A length beyond the packet's payload is a corrupt packet.
  if (!p.Valid()) return -10;
  if (head && headCapacity && p.type == ControlPacket::kLongToHost) {
    // The first 4 payload bytes precede the head, so a length below 5 means there is none; the
    // caller's first bytes are then zeroed rather than left undefined.
    if (p.length < 5) {
      std::memset(head, 0, std::min<std::uint32_t>(4, headCapacity));
    } else {
      std::memcpy(head, p.payload.data() + 4, std::min<std::uint32_t>(p.HeadLength(), headCapacity));
    }
  }
  if (size == 0) {
    if (p.type == ControlPacket::kLongToHost || p.type == ControlPacket::kShortToHost) {
      m_Pending = p;
      m_bPending = true;
      *release = false;
      return p.type == ControlPacket::kLongToHost ? static_cast<std::int32_t>(p.LongTotal()) : p.length;
    }
    return -10;
  }
  if (p.type == ControlPacket::kShortToHost) {
    // A short message needs its exact size, unlike a long one, which also fits a larger buffer. On
    // a mismatch the message is lost, since its packet is already read.
    if (size != p.length) return -14;
    std::memcpy(buffer, p.payload.data(), p.length);
    MarkTransfer();
    return static_cast<std::int32_t>(size);
  }
  if (p.type != ControlPacket::kLongToHost) return -10;
  std::uint32_t total = p.LongTotal();
  TraceOut("receive big msg %u bytes, payload %u\r\n", total, static_cast<unsigned>(p.HeadLength()));
  if (total == 0) return -4;
  // The byte count is returned as a signed 32-bit value, where anything larger would look like an
  // error code.
  if (total > 0x7FFFFFFFu) return -14;
  if (size < total) {
    // The caller cannot take it; it must not stay in the pipe ahead of the
    // next reply.
    Drain(total);
    return -14;
  }
  std::int32_t r = ReadLong(total, buffer);
  if (r < 0) return r;
  TraceOut("received big msg %u bytes\r\n", total);
  return static_cast<std::int32_t>(total);
}

// Reads may come back short, so it loops until `total` bytes have arrived. A result of 0 counts as
// failure, or the loop could run for ever.
std::int32_t PacketWire::ReadLong(std::uint32_t total, std::uint8_t* buffer) {
  std::uint32_t packet = InPacketSize();
  // Testing `packet` first avoids a division by zero for wires that report no packet size. For
  // example, 1024 bytes in packets of 512 make the read ask for 1025.
  bool plusOne = m_Traits.packetMultipleFix && packet && total % packet == 0;
  std::vector<std::uint8_t> temp;
  std::uint8_t* dest = buffer;
  std::uint32_t want = total;
  if (plusOne) {
    TraceOut("512 byte multiple fix\r\n");
    // The extra byte could overrun the caller's buffer, so the data goes through a temporary one
    // and only `total` bytes are copied back.
    temp.resize(total + 1u);
    dest = temp.data();
    want = total + 1;
  }
  // The message is complete once `total` bytes came: the extra byte asked
  // for is what lets a short or zero-length packet end the transfer.
  std::uint32_t got = 0;
  while (got < total) {
    std::uint32_t ask = want - got;
    if (m_Traits.readChunk) ask = std::min(ask, m_Traits.readChunk);
    long n = ReadData(dest + got, ask);
    if (n <= 0) {
      TraceOut("Error: receive big msg failed during ReadData(%ld)\r\n", n);
      return -4;
    }
    got += static_cast<std::uint32_t>(n);
    MarkTransfer();
  }
  if (plusOne) std::memcpy(buffer, temp.data(), total);
  return 0;
}

void PacketWire::Drain(std::uint32_t total) {
  // The buffer is one byte larger than a small message so that its last read comes back short:
  // with no read limit, 1000 bytes against 1001 asked ends the loop. Larger messages reuse the
  // same 64 KB.
  std::vector<std::uint8_t> scratch(std::min<std::uint32_t>(total + 1u, 65536u));
  std::uint32_t got = 0;
  while (got < total) {
    std::uint32_t ask = static_cast<std::uint32_t>(scratch.size());
    if (m_Traits.readChunk) ask = std::min(ask, m_Traits.readChunk);
    long n = ReadData(scratch.data(), ask);
    if (n <= 0) return;
    got += static_cast<std::uint32_t>(n);
    // A short transfer ends the message.
    if (static_cast<std::uint32_t>(n) < ask) return;
  }
}

// Does nothing for a thread that does not hold the lock. A short message arrived whole in its
// control packet, so only a long one has data left in the pipe to drain.
std::int32_t PacketWire::discardPending() {
  if (!m_Lock.HeldByMe()) return 0;
  std::int32_t r = 0;
  if (m_bPending && m_Pending.type == ControlPacket::kLongToHost && IsOpen()) {
    std::uint32_t total = m_Pending.LongTotal();
    if (total) Drain(total);
  }
  m_bPending = false;
  m_Lock.Release();
  return r;
}

std::int32_t PacketWire::exchange(const std::uint8_t* message, std::uint32_t length, std::uint8_t* reply,
                                  std::uint32_t size) {
  if (!IsOpen()) return -11;
  std::int32_t r = send(message, length);
  if (r != 0) return r;
  return receive(reply, size);
}

std::int32_t PacketWire::QueryVersion() {
  if (!TakeLock()) return -10;
  std::uint8_t raw[ControlPacket::kSize];
  ControlPacket q;
  q.type = ControlPacket::kVersion;
  q.seq = NextSeq();
  q.Encode(raw);
  std::int32_t r = -10;
  if (WriteControl(raw) >= 0 && ReadControl(raw) >= 0) {
    ControlPacket a = ControlPacket::Decode(raw);
    // m_Version changes only on a complete answer, so a failed query leaves the earlier value.
    if (a.type == ControlPacket::kVersion && a.length == 4) {
      std::memcpy(m_Version.bytes, a.payload.data(), 4);
      m_bVersionKnown = true;
      MarkTransfer();
      r = 0;
    }
  }
  m_Lock.Release();
  return r;
}

std::int32_t PacketWire::SendConfiguration() {
  if (!TakeLock()) return -10;
  std::uint8_t raw[ControlPacket::kSize];
  ControlPacket q;
  q.type = ControlPacket::kConfiguration;
  q.seq = NextSeq();
  std::uint32_t packet = InPacketSize();
  q.length = 6;
  // The packet size goes low byte first: 512 is sent as 0x00, 0x02.
  q.payload[0] = static_cast<std::uint8_t>(packet);
  q.payload[1] = static_cast<std::uint8_t>(packet >> 8);
  q.payload[2] = 0xFF;
  q.payload[3] = 0x7F;
  q.Encode(raw);
  std::int32_t r = -10;
  if (WriteControl(raw) >= 0 && ReadControl(raw) >= 0 && raw[0] == ControlPacket::kConfiguration) {
    MarkTransfer();
    r = 0;
  }
  m_Lock.Release();
  return r;
}

std::int32_t PacketWire::getVersion(deviceID2* version) {
  if (!IsOpen()) return -11;
  if (!m_bVersionKnown && QueryVersion() != 0) return -10;
  if (version) *version = m_Version;
  return 0;
}

// Skips the exchange when the cached version already shows the wanted mode. Otherwise the device's
// answer replaces that version, and the result is read from it, so a failed exchange leaves the
// old mode and returns false.
bool PacketWire::setTestMode(bool on) {
  if (!IsOpen()) return false;
  if (!m_bVersionKnown && QueryVersion() != 0) return false;
  auto current = [this] { return (m_Version.bytes[0] & kTestModeBit) != 0; };
  if (current() == on) return true;
  if (!TakeLock()) return false;
  std::uint8_t raw[ControlPacket::kSize];
  ControlPacket q;
  q.type = on ? ControlPacket::kTestModeOn : ControlPacket::kTestModeOff;
  q.seq = NextSeq();
  q.Encode(raw);
  if (WriteControl(raw) >= 0 && ReadControl(raw) >= 0) {
    ControlPacket a = ControlPacket::Decode(raw);
    if (a.type == q.type && a.length == 4) {
      std::memcpy(m_Version.bytes, a.payload.data(), 4);
      MarkTransfer();
    }
  }
  m_Lock.Release();
  return current() == on;
}

}  // namespace nalto
