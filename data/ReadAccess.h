#pragma once
#include <cstdint>

#include <nalto/DataTypes.h>
#include <nalto/GenericData.h>

namespace nalto {

// A read access to a data object's buffer for a scope: LockForRead when
// made, UnlockAfterRead(DATASTATE_UNCHANGED) on every path out unless Unlock
// ended it first. A null object, or one whose access is refused, is not
// held (and its buffer is null). For a value list the access also brings
// the packed image up to date, and it holds the list's data lock, so a
// sequence of gets and sets under it is not interleaved with another
// thread's.
class ReadAccess {
 public:
  explicit ReadAccess(GenericData* object) : m_pObject(object) {
    if (m_pObject && m_pObject->LockForRead(&m_pData) != 0) {
      m_pObject = nullptr;
      m_pData = nullptr;
    }
  }
  ~ReadAccess() { Unlock(); }
  ReadAccess(const ReadAccess&) = delete;
  ReadAccess& operator=(const ReadAccess&) = delete;

  bool Held() const { return m_pObject != nullptr; }
  // The buffer; null when not held, and may be null when held.
  const void* Data() const { return m_pData; }
  template <class E>
  const E* Elements() const {
    return static_cast<const E*>(m_pData);
  }

  // Ends the access now with `state` (see GenericData::UnlockAfterRead);
  // -1 when none is held. Afterwards nothing is held.
  std::int32_t Unlock(std::int32_t state = DATASTATE_UNCHANGED) {
    if (!m_pObject) return -1;
    GenericData* object = m_pObject;
    m_pObject = nullptr;
    m_pData = nullptr;
    return object->UnlockAfterRead(state);
  }

 private:
  GenericData* m_pObject;
  void* m_pData = nullptr;
};

}  // namespace nalto
