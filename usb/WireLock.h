#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace nalto {

// The lock that keeps one send/receive pair of a wire together. It belongs
// to a thread: the thread that sent is the thread that receives. Taking it
// again on the owning thread is a no-op, and so is releasing it on a thread
// that does not hold it, so a send without its receive cannot stack holds.
// A waiter traces `waitTrace` (unless null) every `traceMs` and waits on,
// until Cancel.
class WireLock {
 public:
  bool Acquire(const char* waitTrace, std::uint32_t traceMs);
  void Release();
  // Waits at most waitMs, then takes the lock over from a holder that did
  // not give it back (whose transfers have been cancelled). True when it
  // was free in time.
  bool AcquireWithin(std::uint32_t waitMs);
  // Takes the lock only when it is free (or already this thread's); never
  // waits.
  bool TryAcquire();
  bool HeldByMe();
  void Cancel();
  void ResetCancel();

  // Standard lockable, for std::unique_lock. lock waits without a trace;
  // after Cancel it returns without the lock (the transfers fail then):
  // code that must know whether it holds the lock calls Acquire and adopts
  // the hold.
  void lock() { Acquire(nullptr, kLockTraceMs); }
  bool try_lock() { return TryAcquire(); }
  void unlock() { Release(); }

  // The wait step of lock (nothing is traced).
  static constexpr std::uint32_t kLockTraceMs = 2000;

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cond;
  std::thread::id m_Owner;
  bool m_bCancelled = false;
};

}  // namespace nalto
