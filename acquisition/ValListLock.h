#pragma once
#include <nalto/DataTypes.h>
#include <nalto/ValList.h>

namespace nalto {

// Holds a value list's data lock for a scope, so that a sequence of gets
// and sets on a list shared between threads is not interleaved with another
// thread's. The lock is taken as a read access (which also brings the
// list's packed image up to date) and given back without changing the
// list's DataState. A null list is never held.
class ValListLock {
 public:
  explicit ValListLock(ValList* list) : m_pList(list) {
    void* image = nullptr;
    if (m_pList && m_pList->LockForRead(&image) != 0) m_pList = nullptr;
  }
  ~ValListLock() {
    if (m_pList) m_pList->UnlockAfterRead(DATASTATE_UNCHANGED);
  }
  ValListLock(const ValListLock&) = delete;
  ValListLock& operator=(const ValListLock&) = delete;

  bool Held() const { return m_pList != nullptr; }

 private:
  ValList* m_pList;
};

}  // namespace nalto
