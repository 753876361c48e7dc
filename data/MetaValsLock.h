#pragma once
#include <nalto/MetaVals.h>

namespace nalto {

// Holds a MetaVals' data lock for a scope, so that a sequence of gets and
// sets on a list shared between threads (the data manager and the filters
// of a scan) is not interleaved with another thread's. A null list, or one
// whose lock cannot be taken, is not held.
class MetaValsLock {
 public:
  explicit MetaValsLock(MetaVals* meta) : m_pMeta(meta) {
    if (m_pMeta && m_pMeta->LockData() != 0) m_pMeta = nullptr;
  }
  ~MetaValsLock() {
    if (m_pMeta) m_pMeta->UnlockData();
  }
  MetaValsLock(const MetaValsLock&) = delete;
  MetaValsLock& operator=(const MetaValsLock&) = delete;

  // The held list; null when none is held.
  MetaVals* Get() const { return m_pMeta; }

 private:
  MetaVals* m_pMeta;
};

}  // namespace nalto
