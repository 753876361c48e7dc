/*
 * Counts references under the object lock, starting at one for the creator. The last Release
 * passes the object to the release callback, or deletes it when none is set.
 */
#include <nalto/ManagedData.h>

#include "TraceOut.h"

using namespace nalto;

ManagedData::ManagedData() : m_nRefCount(1), m_pfnRelease(nullptr), m_pReleaseContext(nullptr) {}

ManagedData::~ManagedData() = default;

void ManagedData::AddRef() {
  std::lock_guard<std::mutex> lock(m_hObjectLock);
  ++m_nRefCount;
}

void ManagedData::Release() {
  ManagedReleaseFn fn;
  void* context;
  {
    std::lock_guard<std::mutex> lock(m_hObjectLock);
    if (m_nRefCount <= 0) {
      TraceOut("*** Warning: Releasing an object with a 0 ref count\n");
      return;
    }
    if (--m_nRefCount != 0) return;
    fn = m_pfnRelease;
    // Callback and context are copied under the lock as a pair. The lock must end before either
    // path below, since deletion destroys the mutex itself.
    context = m_pReleaseContext;
  }
  // The last reference is gone; the object lock is no longer held.
  if (fn != nullptr) {
    fn(this, context);
  } else {
    delete this;
  }
}

std::int32_t ManagedData::GetRefCount() {
  std::lock_guard<std::mutex> lock(m_hObjectLock);
  return m_nRefCount;
}

void ManagedData::Reset() {}

ManagedReleaseFn ManagedData::SetReleaseCallback(ManagedReleaseFn fn, void* context) {
  std::lock_guard<std::mutex> lock(m_hObjectLock);
  ManagedReleaseFn previous = m_pfnRelease;
  m_pfnRelease = fn;
  m_pReleaseContext = context;
  return previous;
}
