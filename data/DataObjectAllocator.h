#pragma once
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>

#include "Allocator.h"
#include <nalto/GenericData.h>

namespace nalto {

// The pool of one data object type T (derived from GenericData and
// constructible from its capacity in elements). A concrete pool is a
// subclass with a name and a process-wide instance:
//
//   class IgramAllocator : public DataObjectAllocator<Igram> {
//    public:
//     static IgramAllocator& Instance();   // function-local static, in the .cpp
//    private:
//     IgramAllocator() : DataObjectAllocator("IgramAllocator") {}
//   };
//
// Pools that must not grow past the maximum object count pass
// limitObjectCount = true.
template <class T>
class DataObjectAllocator : public Allocator {
  static_assert(std::is_base_of_v<GenericData, T>, "pooled data objects derive from GenericData");

 public:
  // An object of at least `capacity` elements with one reference and a new
  // serial number: the oldest free object if it is large enough; otherwise
  // (a too-small free object is deleted) a new object of exactly `capacity`
  // elements. Null for a negative capacity, when the object count limit is
  // reached, or when the object cannot be constructed.
  T* Alloc(std::int32_t capacity) {
    if (capacity < 0) return nullptr;
    if (LockPool() != 0) return nullptr;
    T* object = static_cast<T*>(GetFree());
    if (object != nullptr) {
      if (object->GetCapacity() >= static_cast<std::uint32_t>(capacity)) {
        UnlockPool();
        object->AssignSerialNum();
        return object;
      }
      if (object->GetRefCount() > 1) {
        // Found on the free list although referenced elsewhere (GetFree has
        // reported it): not ours to delete. Its holder's release returns it.
        object->Release();
      } else {
        Forget(object);
        delete object;
      }
      object = nullptr;
    }
    if (!m_bLimitObjectCount || GetObjectCount() < GetMaxObjectCount()) {
      object = Construct(capacity);
      if (object != nullptr && Register(object) != 0) {
        delete object;
        object = nullptr;
      }
    }
    UnlockPool();
    if (object != nullptr) object->AssignSerialNum();
    return object;
  }

 protected:
  explicit DataObjectAllocator(const char* name, bool limitObjectCount = false,
                               std::int32_t maxObjectCount = kMaxObjectCount)
      : Allocator(name, maxObjectCount), m_bLimitObjectCount(limitObjectCount) {}

  // A new object of `capacity` elements, or null when it cannot be made.
  // Runs under the pool lock: a constructor takes nothing from any pool.
  virtual T* Construct(std::int32_t capacity) {
    try {
      return new T(capacity);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  const bool m_bLimitObjectCount;
};

}  // namespace nalto
