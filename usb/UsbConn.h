#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <nalto/DMutex.h>
#include "UsbTimings.h"

class NaltoUsb;

namespace nalto {

// Watches one USB link: a heartbeat thread sends a keep-alive message when
// the link has been idle, a status thread notices a lost link (a failed
// transfer, or no transfer for the silence limit), drops the wire and
// reconnects, first after the reconnection delay, then at every interval.
class UsbConn {
 public:
  explicit UsbConn(const UsbTimings& timings);
  virtual ~UsbConn();
  UsbConn(const UsbConn&) = delete;
  UsbConn& operator=(const UsbConn&) = delete;

  // The link is up: state 1, threads running (when the monitor is enabled).
  void Start(NaltoUsb* owner, bool autoReconnect);
  // Ends both threads (cutting short any transfer they wait in); state 0.
  void Stop();
  // A transfer failed: the link is suspect and will be dropped.
  void TagSuspect();

  std::int32_t GetState() const { return m_nState.load(); }
  void SetAutoReconnect(bool on) { m_bAutoReconnect.store(on); }
  void SetReconnectDelay(std::uint32_t ms) { m_nReconnectDelay.store(ms); }
  void SetMonitorEnabled(bool on) { m_bMonitorEnabled.store(on); }
  bool HeartbeatHoldsLock() const { return m_bHeartbeatHoldsLock.load(); }
  std::uint32_t HeartbeatCount() const { return m_nHeartbeats.load(); }

 private:
  void StatusLoop();
  void HeartbeatLoop();
  void SendHeartbeat();
  void StartHeartbeat();
  void StopHeartbeat();
  void DropWire();
  // Sleeps up to ms; false when told to stop.
  bool Nap(std::uint32_t ms, const std::atomic<bool>& stop);

  UsbTimings m_Timings;
  DMutex m_Lock;
  NaltoUsb* m_pOwner = nullptr;
  std::atomic<std::int32_t> m_nState{0};
  std::atomic<int> m_nLossPhase{1};
  std::atomic<bool> m_bJustLost{false};
  std::atomic<bool> m_bMonitorEnabled{true};
  std::atomic<bool> m_bSettled{false};
  std::atomic<bool> m_bAutoReconnect{true};
  std::atomic<std::uint32_t> m_nReconnectDelay;
  std::atomic<bool> m_bHeartbeatHoldsLock{false};
  std::atomic<std::uint32_t> m_nHeartbeats{0};

  std::mutex m_ThreadLock;  // starting and stopping threads
  std::mutex m_NapLock;
  std::condition_variable m_NapCond;
  std::thread m_StatusThread;
  std::thread m_HeartbeatThread;
  std::atomic<bool> m_bStopStatus{false};
  std::atomic<bool> m_bStopHeartbeat{false};
};

}  // namespace nalto
