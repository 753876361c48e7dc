#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "UsbMessagePeer.h"

namespace nalto {

// Which driver the simulated instrument is served by.
enum class SimUsbKind { Generic, ControlCode, BulkPipe };

struct SimUsbConfig {
  SimUsbKind kind = SimUsbKind::Generic;
  std::uint16_t inPacket = 512;                     // IN packet size of the generic driver
  std::array<std::uint8_t, 4> version{1, 2, 3, 4};  // version word
  bool zeroLengthPacket = true;    // ends a reply of whole IN packets with a zero-length packet
  bool refuseLong = false;         // answers every long announcement with a refusal
  bool failConfiguration = false;  // control-code driver: the configuration request fails
  bool failVersion = false;        // never answers a version query
};

// One transfer seen at the device: direction, pipe (2 control from the
// device, 3 control to it, 4 data from it, 5 data to it; the generic driver
// has one pipe each way, recorded as 2 and 3), what the host asked for (its
// size) and the bytes that moved.
struct SimUsbTransfer {
  bool toDevice;
  int pipe;
  std::size_t requested;
  std::vector<std::uint8_t> bytes;
};

// The USB side of a simulated instrument: the device end of the message
// framing (control packets, long messages, acknowledgements, version, test
// mode and configuration packets) over the pipes of its driver, in front of
// a firmware peer. Transfers behave as on a real device: a read returns at
// most one transfer, a short packet ends a transfer, and every host transfer
// is recorded.
class SimUsbInstrument {
 public:
  explicit SimUsbInstrument(SimUsbConfig config = {}, std::shared_ptr<UsbMessagePeer> peer = nullptr);
  ~SimUsbInstrument();
  SimUsbInstrument(const SimUsbInstrument&) = delete;
  SimUsbInstrument& operator=(const SimUsbInstrument&) = delete;

  // Host side. Bytes moved, or -ENODEV when unplugged, -ETIMEDOUT,
  // -ECANCELED when *cancel became true, -EOVERFLOW when a packet does not
  // fit the rest of the read.
  long HostWriteTo(int pipe, const std::uint8_t* data, std::size_t size);
  long HostReadFrom(int pipe, std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs,
                    const std::atomic<bool>* cancel);
  // Wakes every waiting read (for cancellation).
  void WakeReaders();

  // Test hooks.
  void InjectReply(std::vector<std::uint8_t> message);  // sent as the firmware's next message
  // Puts raw bytes on an IN pipe as one transfer (corrupt or foreign packets).
  void InjectRaw(int pipe, std::vector<std::uint8_t> bytes);
  void Unplug();
  void Replug();
  bool Plugged() const { return m_bPlugged.load(); }
  void SetSilent(bool silent) { m_bSilent.store(silent); }
  const SimUsbConfig& Config() const { return m_Config; }
  std::vector<SimUsbTransfer> Transcript();
  void ClearTranscript();
  std::vector<std::vector<std::uint8_t>> HostMessages();
  std::size_t CountCommand(std::uint8_t command);
  bool TestMode();
  // Packets still waiting on an IN pipe.
  std::size_t Queued(int pipe);

 private:
  void PeerLoop();
  void OnControl(const std::uint8_t* data, std::size_t size);
  void OnData(const std::uint8_t* data, std::size_t size);
  void Deliver(std::vector<std::uint8_t> message);
  void FrameReply(const std::vector<std::uint8_t>& message);
  void QueueControl(std::uint8_t type, std::uint8_t seq, const std::uint8_t* payload, std::uint16_t length);
  void QueueData(int pipe, const std::uint8_t* data, std::size_t size, bool endWithZlp);
  int InPipe(int pipe) const;

  SimUsbConfig m_Config;
  std::shared_ptr<UsbMessagePeer> m_pPeer;
  std::mutex m_Lock;
  std::condition_variable m_Cond;
  std::map<int, std::deque<std::vector<std::uint8_t>>> m_In;  // packets per IN pipe
  std::vector<SimUsbTransfer> m_Transcript;
  std::vector<std::vector<std::uint8_t>> m_HostMessages;
  std::atomic<bool> m_bPlugged{true};
  std::atomic<bool> m_bSilent{false};
  bool m_bTestMode = false;
  std::uint8_t m_nSeq = 0;
  // Long message from the host in progress.
  bool m_bReceiving = false;
  std::uint32_t m_nLongTotal = 0;
  std::vector<std::uint8_t> m_LongMessage;
  std::size_t m_nLongHead = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_PeerThread;
};

}  // namespace nalto
