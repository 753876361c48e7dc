/*
 * Records the owner as a thread id under a briefly held mutex, so the wire stays locked between
 * calls while the mutex itself is free. An empty id means unowned. Release and Cancel wake the
 * waiters; holds are not counted, so one Release ends repeated acquires.
 */
#include "WireLock.h"

#include <chrono>

#include "TraceOut.h"

namespace nalto {

bool WireLock::Acquire(const char* waitTrace, std::uint32_t traceMs) {
  std::unique_lock<std::mutex> g(m_Mutex);
  const auto me = std::this_thread::get_id();
  // Tested before the cancel flag, so the owner still gets true after Cancel.
  if (m_Owner == me) return true;
  while (m_Owner != std::thread::id() && !m_bCancelled) {
    if (!m_Cond.wait_for(g, std::chrono::milliseconds(traceMs),
                         [&] { return m_Owner == std::thread::id() || m_bCancelled; }) &&
        waitTrace)
      DebugOut("%s", waitTrace);
  }
  if (m_bCancelled) return false;
  m_Owner = me;
  return true;
}

void WireLock::Release() {
  std::lock_guard<std::mutex> g(m_Mutex);
  // Also stops a holder displaced by AcquireWithin from freeing the new owner's lock with its late
  // Release.
  if (m_Owner != std::this_thread::get_id()) return;
  m_Owner = std::thread::id();
  m_Cond.notify_all();
}

bool WireLock::HeldByMe() {
  std::lock_guard<std::mutex> g(m_Mutex);
  return m_Owner == std::this_thread::get_id();
}

bool WireLock::AcquireWithin(std::uint32_t waitMs) {
  std::unique_lock<std::mutex> g(m_Mutex);
  const auto me = std::this_thread::get_id();
  m_Cond.wait_for(g, std::chrono::milliseconds(waitMs),
                  [&] { return m_Owner == std::thread::id() || m_Owner == me; });
  bool free = m_Owner == std::thread::id() || m_Owner == me;
  // Ownership moves even after a timeout; the false result then tells the caller that a holder was
  // displaced.
  m_Owner = me;
  return free;
}

bool WireLock::TryAcquire() {
  std::lock_guard<std::mutex> g(m_Mutex);
  const auto me = std::this_thread::get_id();
  if (m_Owner != std::thread::id() && m_Owner != me) return false;
  m_Owner = me;
  return true;
}

void WireLock::Cancel() {
  std::lock_guard<std::mutex> g(m_Mutex);
  m_bCancelled = true;
  m_Cond.notify_all();
}

void WireLock::ResetCancel() {
  std::lock_guard<std::mutex> g(m_Mutex);
  m_bCancelled = false;
}

}  // namespace nalto
