#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include <nalto/DMutex.h>
#include <nalto/ManagedData.h>

namespace nalto {

// Object pool: every object it created is on its object list until deleted;
// objects whose last reference is released come back to it (Return) and
// wait on the free list, oldest first, for reuse. Objects are freed only by
// DeleteAll, by the pool's destruction, or by the per-type Alloc when a free
// object is too small for a request.
//
// Both lists keep their storage: once a pool holds all the objects a steady
// stream needs, allocating and returning objects does not touch the heap.
//
// Locking: the pool lock guards both lists and may be held while an
// object's lock is taken (GetFree adds the reference under it). A returned
// object is reset before the pool lock is taken, so that no data lock and no
// other pool lock is ever taken while a pool lock is held.
//
// One global pool per pooled class lives for the whole process (see
// DataAllocators.h).
class Allocator {
 public:
  static constexpr std::int32_t kMaxObjectCount = 2147483647;
  static constexpr int kNameSize = 32;

  // The name is cut to 31 characters.
  explicit Allocator(const char* name, std::int32_t maxObjectCount = kMaxObjectCount);
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // Free objects are deleted; objects still in use are detached from the
  // pool and are deleted when their last reference goes.
  virtual ~Allocator();
  // Prepares an object that comes back to the pool: its Reset.
  virtual void OnReturn(ManagedData* object);

  // The oldest free object with one reference added, or null.
  ManagedData* GetFree();
  // Makes the pool the object's owner. Null does nothing. Returns 0, or -1
  // when the lists could not grow (the object is then not registered).
  std::int32_t Register(ManagedData* object);
  // The release callback: resets the object and, while the pool is alive,
  // puts it on the free list.
  void Return(ManagedData* object);
  // Takes the object off the object list (and the free list); it is no
  // longer the pool's, and its last release deletes it.
  void Forget(ManagedData* object);
  std::int32_t GetObjectCount();
  // Objects on the free list; with GetObjectCount it tells how many are in use.
  std::int32_t GetFreeCount();
  // Deletes every object of the pool, in use or free. Objects still
  // referenced elsewhere must not be used afterwards.
  void DeleteAll();

  const char* GetName() const { return m_szName; }
  std::int32_t GetMaxObjectCount() const { return m_nMaxObjects; }
  bool IsAlive() const { return m_nAlive != 0; }

 protected:
  // The pool lock, for the per-type allocation steps (recursive).
  std::int32_t LockPool() { return m_poolLock.Lock(); }
  std::int32_t UnlockPool() { return m_poolLock.Unlock(); }

 private:
  static void ReturnCallback(ManagedData* object, void* context);

  std::atomic<std::int32_t> m_nAlive;
  const std::int32_t m_nMaxObjects;
  std::vector<ManagedData*> m_freeList;  // front is the oldest
  std::vector<ManagedData*> m_objects;
  char m_szName[kNameSize];
  DMutex m_poolLock;
};

}  // namespace nalto
