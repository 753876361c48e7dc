#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace nalto {

// Recursive mutex whose waits can give up after a time limit (the owning
// thread may lock it again; every successful lock needs its unlock). It meets
// the standard TimedLockable requirements, so std::unique_lock and
// std::scoped_lock work with it, e.g.
//   std::unique_lock lock(mutex, std::chrono::milliseconds(1500));
//   if (!lock.owns_lock()) ...
// Built on a plain mutex and a condition variable (waits on the steady
// clock) so that thread checkers see every hand-over.
class TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  // Waits without limit.
  void Lock();
  // Waits at most `timeout` (0 or less: one attempt); true when the lock is held.
  bool TryLockFor(std::chrono::milliseconds timeout);
  void Unlock();

  // Standard lockable interface.
  void lock() { Lock(); }
  bool try_lock() { return TryLockFor(std::chrono::milliseconds(0)); }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    return TryLockFor(std::chrono::ceil<std::chrono::milliseconds>(timeout));
  }
  void unlock() { Unlock(); }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Released;
  std::thread::id m_Owner;
  std::uint32_t m_nDepth = 0;
};

}  // namespace nalto
