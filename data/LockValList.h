#pragma once
#include <mutex>

#include <nalto/ValList.h>

namespace nalto {

// Holds a value list's data lock for the returned lock's scope, so that a
// sequence of gets and sets on a list shared between threads (the data
// manager and the filters of a scan) is not interleaved with another
// thread's. A null list, or one whose lock cannot be taken, is not held
// (the lock's owns_lock() is false).
inline std::unique_lock<ValList> LockValList(ValList* list) {
  if (!list || list->LockData() != 0) return {};
  return std::unique_lock<ValList>(*list, std::adopt_lock);
}

}  // namespace nalto
