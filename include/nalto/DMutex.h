#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include <nalto/NaltoExport.h>

// Recursive mutex of the task runtime: the owning thread may lock it again;
// every Lock needs its Unlock. Copies share the same underlying mutex.
// lock/try_lock/unlock make it a standard lockable, so std::lock_guard,
// std::unique_lock and std::scoped_lock hold it for a scope.
class NALTO_API DMutex {
 public:
  DMutex();
  ~DMutex();
  DMutex(const DMutex& other) = default;
  DMutex& operator=(const DMutex& other) = default;

  // Waits without limit; 0 on success, -1 otherwise.
  std::int32_t Lock();
  // Releases one level of ownership; always 0.
  std::int32_t Unlock();

  // Waits without limit; throws std::system_error when it cannot be taken.
  void lock();
  // Takes it only when free (or already this thread's); never waits.
  bool try_lock();
  void unlock();

 private:
  std::shared_ptr<std::recursive_mutex> m_hMutex;
};
