#include "Allocator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "TraceOut.h"

namespace nalto {

namespace {

// Removes the first occurrence of `object`, keeping the order of the rest.
bool EraseFrom(std::vector<ManagedData*>& list, ManagedData* object) {
  auto it = std::find(list.begin(), list.end(), object);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

Allocator::Allocator(const char* name, std::int32_t maxObjectCount)
    : m_nAlive(0), m_nMaxObjects(maxObjectCount), m_szName{} {
  if (name != nullptr) std::strncpy(m_szName, name, kNameSize - 1);
  m_szName[kNameSize - 1] = '\0';
  m_nAlive = 1;
}

Allocator::~Allocator() {
  m_poolLock.Lock();
  m_nAlive = 0;
  // Objects still referenced elsewhere outlive the pool: without a release
  // callback their last release deletes them.
  for (ManagedData* object : m_objects) object->SetReleaseCallback(nullptr, nullptr);
  for (ManagedData* object : m_freeList) delete object;
  m_freeList.clear();
  m_objects.clear();
  m_poolLock.Unlock();
}

void Allocator::OnReturn(ManagedData* object) { object->Reset(); }

ManagedData* Allocator::GetFree() {
  if (LockPool() != 0) return nullptr;
  ManagedData* object = nullptr;
  if (!m_freeList.empty()) {
    object = m_freeList.front();
    m_freeList.erase(m_freeList.begin());
    std::int32_t count = object->GetRefCount();
    if (count != 0) {
      TraceOut(
          "*** Error: Allocator: Found free object with non-zero refcount\n"
          "  (object=0x%p, refcount=%d)\n",
          static_cast<void*>(object), count);
    }
    object->AddRef();
  }
  UnlockPool();
  return object;
}

std::int32_t Allocator::Register(ManagedData* object) {
  if (object == nullptr) return -1;
  if (LockPool() != 0) return -1;
  std::int32_t result = 0;
  try {
    m_objects.push_back(object);
    // Every object may be on the free list at once: reserving here keeps
    // Return from ever allocating.
    m_freeList.reserve(m_objects.size());
  } catch (const std::bad_alloc&) {
    EraseFrom(m_objects, object);
    result = -1;
  }
  if (result == 0) object->SetReleaseCallback(&Allocator::ReturnCallback, this);
  UnlockPool();
  return result;
}

void Allocator::ReturnCallback(ManagedData* object, void* context) {
  static_cast<Allocator*>(context)->Return(object);
}

void Allocator::Return(ManagedData* object) {
  if (object == nullptr) return;
  // Reset may release held objects into other pools (or this one); it runs
  // before the pool lock is taken.
  OnReturn(object);
  if (LockPool() != 0) return;
  if (m_nAlive != 0) {
    try {
      m_freeList.push_back(object);
    } catch (const std::bad_alloc&) {
      // Not reached for registered objects (Register reserves room for
      // all of them); the object cannot be kept, so it goes.
      EraseFrom(m_objects, object);
      delete object;
    }
  }
  UnlockPool();
}

void Allocator::Forget(ManagedData* object) {
  if (object == nullptr) return;
  if (LockPool() != 0) return;
  if (EraseFrom(m_objects, object)) {
    EraseFrom(m_freeList, object);
    // No longer the pool's: its last release deletes it.
    object->SetReleaseCallback(nullptr, nullptr);
  }
  UnlockPool();
}

std::int32_t Allocator::GetObjectCount() {
  if (LockPool() != 0) return 0;
  auto count = static_cast<std::int32_t>(m_objects.size());
  UnlockPool();
  return count;
}

std::int32_t Allocator::GetFreeCount() {
  if (LockPool() != 0) return 0;
  auto count = static_cast<std::int32_t>(m_freeList.size());
  UnlockPool();
  return count;
}

void Allocator::DeleteAll() {
  if (LockPool() != 0) return;
  if (m_nAlive != 0) {
    TraceOut("%-20s DeleteAll(): Deleting %d Objects\n", m_szName, static_cast<int>(m_objects.size()));
  }
  // Destructors release nothing they hold, so no other lock is taken here.
  for (ManagedData* object : m_objects) delete object;
  m_objects.clear();
  m_freeList.clear();
  UnlockPool();
}

}  // namespace nalto
