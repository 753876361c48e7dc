#include "TimedMutex.h"

namespace nalto {

bool TimedMutex::TryLockFor(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return m_Mutex.try_lock();
  // Measured on the steady clock, so a change of the wall clock neither
  // shortens nor stretches the wait.
  return m_Mutex.try_lock_until(std::chrono::steady_clock::now() + timeout);
}

}  // namespace nalto
