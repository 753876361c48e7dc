/*
 * Builds a recursive lock from an owner id and a depth. The inner mutex guards only these two
 * fields and is not kept while the lock is owned, so waiters sleep on m_Released until the depth
 * is 0.
 */
#include "TimedMutex.h"

namespace nalto {

void TimedMutex::Lock() {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(m_Mutex);
  if (m_nDepth > 0 && m_Owner == self) {
    ++m_nDepth;
    return;
  }
  m_Released.wait(guard, [&] { return m_nDepth == 0; });
  m_Owner = self;
  m_nDepth = 1;
}

bool TimedMutex::TryLockFor(std::chrono::milliseconds timeout) {
  const auto self = std::this_thread::get_id();
  std::unique_lock guard(m_Mutex);
  if (m_nDepth > 0 && m_Owner == self) {
    ++m_nDepth;
    return true;
  }
  if (m_nDepth > 0) {
    if (timeout.count() <= 0) return false;
    // The steady clock: a change of the wall clock neither shortens nor
    // stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!m_Released.wait_until(guard, deadline, [&] { return m_nDepth == 0; })) return false;
  }
  m_Owner = self;
  m_nDepth = 1;
  return true;
}

void TimedMutex::Unlock() {
  std::unique_lock guard(m_Mutex);
  if (m_nDepth == 0 || m_Owner != std::this_thread::get_id()) return;  // not the owner: ignored
  // After three locks the first two unlocks only lower the depth; the third hands over.
  if (--m_nDepth == 0) {
    m_Owner = std::thread::id();
    // Left before the notify so that the woken thread does not block on it.
    guard.unlock();
    m_Released.notify_one();
  }
}

}  // namespace nalto
