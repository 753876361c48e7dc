#pragma once
#include <cstdint>

#include <nalto/GenericData.h>

namespace nalto {

// A write access to a data object's buffer for a scope: LockForWrite when
// made; Commit ends it with the final state and size. A path out without a
// Commit ends it with UnlockWithSize(abandonState, 0), the state the
// caller names for a result it gives up. A null object, or one whose
// access is refused, is not held (and its buffer is null).
class WriteAccess {
 public:
  WriteAccess(GenericData* object, std::int32_t abandonState)
      : m_pObject(object), m_nAbandonState(abandonState) {
    if (m_pObject && m_pObject->LockForWrite(&m_pData) != 0) {
      m_pObject = nullptr;
      m_pData = nullptr;
    }
  }
  ~WriteAccess() { Commit(m_nAbandonState, 0); }
  WriteAccess(const WriteAccess&) = delete;
  WriteAccess& operator=(const WriteAccess&) = delete;

  bool Held() const { return m_pObject != nullptr; }
  // The buffer; null when not held, and may be null when held.
  void* Data() const { return m_pData; }
  template <class E>
  E* Elements() const {
    return static_cast<E*>(m_pData);
  }

  // Ends the access with `state` and `size` (see GenericData::UnlockWithSize);
  // -1 when none is held. Afterwards nothing is held.
  std::int32_t Commit(std::int32_t state, std::uint32_t size) {
    GenericData* object = Take();
    return object ? object->UnlockWithSize(state, size) : -1;
  }
  // Ends the access with `state`, keeping the object's size (see
  // GenericData::UnlockAfterWrite); -1 when none is held.
  std::int32_t CommitKeepingSize(std::int32_t state) {
    GenericData* object = Take();
    return object ? object->UnlockAfterWrite(state) : -1;
  }

 private:
  GenericData* Take() {
    GenericData* object = m_pObject;
    m_pObject = nullptr;
    m_pData = nullptr;
    return object;
  }

  GenericData* m_pObject;
  void* m_pData = nullptr;
  std::int32_t m_nAbandonState;
};

}  // namespace nalto
