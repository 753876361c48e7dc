/*
 * Wraps a shared recursive mutex, so the owning thread may lock again but must unlock as many
 * times.
 */
#include <nalto/DMutex.h>

#include <system_error>

DMutex::DMutex() : m_hMutex(std::make_shared<std::recursive_mutex>()) {}

DMutex::~DMutex() = default;

// Reports failure as -1, where the lower-case lock lets the exception through and needs a mutex to
// be present.
std::int32_t DMutex::Lock() {
  if (!m_hMutex) return -1;
  try {
    m_hMutex->lock();
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

std::int32_t DMutex::Unlock() {
  if (m_hMutex) m_hMutex->unlock();
  return 0;
}

void DMutex::lock() { m_hMutex->lock(); }

bool DMutex::try_lock() { return m_hMutex->try_lock(); }

void DMutex::unlock() { m_hMutex->unlock(); }
