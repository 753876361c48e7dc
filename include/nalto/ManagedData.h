#pragma once
#include <cstdint>
#include <mutex>

#include <nalto/NaltoExport.h>

class ManagedData;

// Called instead of deletion when the last reference to a pooled object is
// released; the context is the owning pool.
typedef void (*ManagedReleaseFn)(ManagedData* object, void* context);

// Reference-counted base of every pooled object. A new object holds one
// reference. When the count drops to zero the object is handed to its
// release callback (its pool) or, without one, deleted; nothing touches it
// afterwards.
//
// The object lock guards the count and the callback only. Lock order: a
// pool lock may be held while the object lock is taken, never the reverse;
// Release drops the object lock before it calls into the pool.
class NALTO_API ManagedData {
 public:
  ManagedData();
  ManagedData(const ManagedData&) = delete;
  ManagedData& operator=(const ManagedData&) = delete;

  // Adds one reference.
  virtual void AddRef();
  // Drops one reference. Releasing an object whose count is already 0 or
  // less traces a warning and changes nothing.
  virtual void Release();
  virtual std::int32_t GetRefCount();
  // Empties the object for reuse; nothing here.
  virtual void Reset();
  virtual ~ManagedData();

  // Stores the release callback and its context; returns the previous
  // callback.
  ManagedReleaseFn SetReleaseCallback(ManagedReleaseFn fn, void* context);

 private:
  std::mutex m_hObjectLock;
  std::int32_t m_nRefCount;
  ManagedReleaseFn m_pfnRelease;
  void* m_pReleaseContext;
};
