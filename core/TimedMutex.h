#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>

namespace nalto {

// Recursive mutex whose waits can give up after a time limit (the owning
// thread may lock it again; every successful lock needs its unlock). It meets
// the standard TimedLockable requirements, so std::unique_lock and
// std::scoped_lock work with it, e.g.
//   std::unique_lock lock(mutex, std::chrono::milliseconds(1500));
//   if (!lock.owns_lock()) ...
class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // Waits without limit.
  void Lock() { m_Mutex.lock(); }
  // Waits at most `timeout` (0 or less: one attempt); true when the lock is held.
  bool TryLockFor(std::chrono::milliseconds timeout);
  void Unlock() { m_Mutex.unlock(); }

  // Standard lockable interface.
  void lock() { Lock(); }
  bool try_lock() { return m_Mutex.try_lock(); }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    return TryLockFor(std::chrono::ceil<std::chrono::milliseconds>(timeout));
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    return m_Mutex.try_lock_until(deadline);
  }
  void unlock() { Unlock(); }

 private:
  std::recursive_timed_mutex m_Mutex;
};

}  // namespace nalto
