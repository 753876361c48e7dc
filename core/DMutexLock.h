#pragma once
#include <nalto/DMutex.h>

namespace nalto {

// Holds a DMutex for a scope.
class DMutexLock {
 public:
  explicit DMutexLock(DMutex& mutex) : m_rMutex(mutex) { m_rMutex.Lock(); }
  ~DMutexLock() { m_rMutex.Unlock(); }
  DMutexLock(const DMutexLock&) = delete;
  DMutexLock& operator=(const DMutexLock&) = delete;

 private:
  DMutex& m_rMutex;
};

}  // namespace nalto
