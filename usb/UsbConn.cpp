/*
 * Keeps a link alive and restores it after a loss, using two threads that share m_nState: 0
 * stopped, 1 up, 2 lost. The heartbeat thread sends a small message on an idle link, while the
 * status thread watches the time since the last transfer, drops the wire and reconnects. In state
 * 2, m_nLossPhase tells whether the wire must still be dropped (2) or is already gone (1).
 * m_bSettled holds back heartbeats and the silence check until a new link has had its settling
 * time. Sleeps go through Nap, so Stop can end them early.
 */
#include "UsbConn.h"

#include <chrono>

#include "NaltoUsbImpl.h"
#include "Tick.h"
#include "TraceOut.h"

namespace nalto {

namespace {
constexpr std::uint8_t kHeartbeatCommand = 0x10;
constexpr std::int32_t kHeartbeatSize = 16;
}  // namespace

UsbConn::UsbConn(const UsbTimings& timings) : m_Timings(timings), m_nReconnectDelay(timings.reconnectDelay) {}

UsbConn::~UsbConn() { Stop(); }

// The predicate rechecks the flag, so a spurious wake-up does not shorten the sleep and a flag
// already set returns at once.
bool UsbConn::Nap(std::uint32_t ms, const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> g(m_NapLock);
  m_NapCond.wait_for(g, std::chrono::milliseconds(ms), [&] { return stop.load(); });
  return !stop.load();
}

// With the monitor disabled only the state is set. A status thread still running from before is
// kept and picks up the new state.
void UsbConn::Start(NaltoUsb* owner, bool autoReconnect) {
  std::lock_guard<std::mutex> g(m_ThreadLock);
  m_pOwner = owner;
  m_nState.store(1);
  m_nLossPhase.store(1);
  m_bJustLost.store(false);
  m_bSettled.store(false);
  m_bAutoReconnect.store(autoReconnect);
  if (!m_bMonitorEnabled.load()) return;
  if (m_StatusThread.joinable()) {
    DebugOut("StartStatusThread(): StatusThread already running!");
  } else {
    m_bStopStatus.store(false);
    try {
      m_StatusThread = std::thread([this] { StatusLoop(); });
    } catch (...) {
      DebugOut("StartStatusThread(): Could not create StatusThread");
    }
  }
  StartHeartbeat();
}

void UsbConn::StartHeartbeat() {
  if (m_HeartbeatThread.joinable()) {
    DebugOut("StartHeartbeatThread(): HeartbeatThread already running!");
    return;
  }
  m_bStopHeartbeat.store(false);
  try {
    m_HeartbeatThread = std::thread([this] { HeartbeatLoop(); });
  } catch (...) {
    DebugOut("StartHeartbeatThread(): Could not create HeartbeatThread");
  }
}

void UsbConn::StopHeartbeat() {
  if (!m_HeartbeatThread.joinable()) return;
  {
    // Setting the flag under m_NapLock keeps the notification from falling between Nap's check and
    // its wait, which would let the thread sleep its full time.
    std::lock_guard<std::mutex> g(m_NapLock);
    m_bStopHeartbeat.store(true);
  }
  m_NapCond.notify_all();
  m_HeartbeatThread.join();
  DebugOut("ClosePort() manually terminated HeartbeatThread\n");
  m_bSettled.store(false);
}

// The status thread is joined first because it starts and joins the heartbeat thread itself. It
// may have restarted the heartbeat and cleared its stop flag meanwhile, so StopHeartbeat sets that
// flag again.
void UsbConn::Stop() {
  std::lock_guard<std::mutex> g(m_ThreadLock);
  {
    std::lock_guard<std::mutex> ng(m_NapLock);
    m_bStopStatus.store(true);
    m_bStopHeartbeat.store(true);
  }
  m_NapCond.notify_all();
  // A thread that waits in a transfer is let go at once.
  if (m_pOwner && (m_StatusThread.joinable() || m_HeartbeatThread.joinable()))
    m_pOwner->m_pImpl->CancelWire();
  if (m_StatusThread.joinable()) {
    m_StatusThread.join();
    DebugOut("ClosePort() manually terminated StatusThread");
  }
  StopHeartbeat();
  m_bSettled.store(false);
  m_nState.store(0);
}

void UsbConn::TagSuspect() {
  if (!m_bMonitorEnabled.load()) return;
  std::int32_t good = 1;
  // Only a link that is up can become suspect; reports after a loss or after Stop change nothing.
  // The drop itself is left to the status thread.
  if (m_nState.compare_exchange_strong(good, 2)) m_nLossPhase.store(2);
}

// Runs on the status thread. The wire is cancelled before the heartbeat thread is joined, because
// that thread may be waiting in a transfer.
void UsbConn::DropWire() {
  m_nState.store(2);
  NaltoUsb::Impl& d = *m_pOwner->m_pImpl;
  d.CancelWire();
  StopHeartbeat();
  // A holder whose transfers were just cancelled gives the lock back at
  // once; one that abandoned its exchange loses it (waiting for it would
  // keep this thread, and the disconnect that joins it, waiting for ever).
  const bool had = d.lock.HeldByMe();
  d.lock.AcquireWithin(m_Timings.lockTrace);
  d.DisconnectPartial();
  if (!had) d.lock.Release();
  m_nLossPhase.store(1);
  m_bJustLost.store(true);
}

void UsbConn::HeartbeatLoop() {
  DebugOut("HeartbeatThread: Starting\n");
  while (!m_bStopHeartbeat.load()) {
    if (m_nState.load() == 1 && m_bSettled.load()) {
      if (!Nap(m_Timings.heartbeatPoll, m_bStopHeartbeat)) break;
      auto w = m_pOwner->m_pImpl->Wire();
      // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
      if (w && GetTickMs() - w->lastTransferTick() >= m_Timings.heartbeatIdle) SendHeartbeat();
    } else if (!Nap(m_Timings.heartbeatWait, m_bStopHeartbeat)) {
      break;
    }
  }
}

void UsbConn::SendHeartbeat() {
  // The state may have changed during the nap before this call.
  if (m_nState.load() != 1) return;
  if (m_Lock.Lock() != 0) {
    DebugOut("Error: UsbConn::Lock() Failed\n");
    return;
  }
  // A link whose lock someone holds is not idle; and a holder that
  // abandoned its exchange would keep a waiting heartbeat, and the
  // disconnect that joins it, waiting for ever. The next poll tries again.
  if (!m_pOwner->m_pImpl->lock.TryAcquire()) {
    m_Lock.Unlock();
    return;
  }
  m_bHeartbeatHoldsLock.store(true);
  // The remaining 15 bytes are zero.
  std::uint8_t block[kHeartbeatSize] = {kHeartbeatCommand};
  std::uint8_t reply[kHeartbeatSize];
  // The reply must have exactly the block's size; anything else ends the exchange and is not
  // counted.
  bool ok = m_pOwner->sendMessage(block, kHeartbeatSize) == 0 &&
            m_pOwner->receiveMessage(reply, kHeartbeatSize) == kHeartbeatSize;
  if (ok) {
    m_nHeartbeats.fetch_add(1);
  } else {
    m_pOwner->endExchange();
    TraceOut("Error: receiveMessage() failed\n");
    TraceOut("SendHeartbeat(): Failed\n");
  }
  m_bHeartbeatHoldsLock.store(false);
  m_Lock.Unlock();
}

void UsbConn::StatusLoop() {
  DebugOut("StatusThread started\n");
  while (!m_bStopStatus.load()) {
    std::int32_t state = m_nState.load();
    // Without automatic reconnection, the loop only lets the link settle; it neither checks for
    // silence nor drops the wire.
    if (!m_bAutoReconnect.load()) {
      if (state == 1 && !m_bSettled.load()) {
        if (!Nap(m_Timings.settle, m_bStopStatus)) break;
        m_bSettled.store(true);
      }
      if (!Nap(m_Timings.manualPoll, m_bStopStatus)) break;
      continue;
    }
    if (state == 1) {
      if (!m_bSettled.load()) {
        if (!Nap(m_Timings.settle, m_bStopStatus)) break;
        m_bSettled.store(true);
        continue;
      }
      auto w = m_pOwner->m_pImpl->Wire();
      std::uint32_t last = w ? w->lastTransferTick() : 0;
      std::uint32_t now = GetTickMs();
      // A tick of 0 means no transfer yet, so there is no silence to measure. With a limit of
      // 5000, a last tick of 1000 leads to a drop from tick 6000 on.
      if (w && last != 0 && now - last >= m_Timings.silenceLimit) {
        TraceOut("* StatusThread(): Detected loss of connection (%d = %d - %d)\n",
                 static_cast<int>(now - last), static_cast<int>(now), static_cast<int>(last));
        m_nLossPhase.store(2);
        DropWire();
      }
      if (!Nap(m_Timings.statusPoll, m_bStopStatus)) break;
    } else if (state == 2) {
      if (m_nLossPhase.load() == 1) {
        // The reconnection delay applies once per loss; later attempts are spaced by the interval
        // at the end of this branch.
        if (m_bJustLost.load()) {
          if (!Nap(m_nReconnectDelay.load(), m_bStopStatus)) break;
          m_bJustLost.store(false);
        }
        TraceOut("StatusThread(): Looking for reconnection\n");
        // Asked again because automatic reconnection may have been switched off during the delay.
        if (m_bAutoReconnect.load() && m_pOwner->m_pImpl->Reconnect() == 0) {
          TraceOut("  Reconnected!\n");
          // Only this thread and Stop (after joining it) touch the
          // heartbeat thread now.
          m_bSettled.store(false);
          m_nState.store(1);
          StartHeartbeat();
        }
      } else {
        // TagSuspect only marked the link, so the wire is dropped here. The loop then goes
        // straight on to the reconnection delay without the interval nap.
        DropWire();
        continue;
      }
      if (!Nap(m_Timings.reconnectInterval, m_bStopStatus)) break;
    } else {
      TraceOut("StatusThread(): Unknown ConnState = %d\n", static_cast<int>(state));
      if (!Nap(m_Timings.reconnectInterval, m_bStopStatus)) break;
    }
  }
}

}  // namespace nalto
