#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Allocator.h"
#include "DMsg.h"
#include "DQueue.h"
#include "DataTypes.h"
#include "GenericData.h"

// Number of the pool's objects that are not on its free list: allocates
// every free object (capacity 0 fits any) until the pool would have to make
// a new one, then gives them all back. Only meaningful while nothing else
// uses the pool.
template <class Pool>
int ProcObjectsInUse(Pool& pool) {
  const int total = pool.GetObjectCount();
  std::vector<ManagedData*> taken;
  for (int i = 0; i < total; ++i) {
    ManagedData* o = pool.GetFree();
    if (!o) break;
    taken.push_back(o);
  }
  const int inUse = total - static_cast<int>(taken.size());
  for (ManagedData* o : taken) o->Release();
  return inUse;
}

// Takes the next message from a queue within timeoutMs; null on timeout.
inline DMsg* ProcTakeMsg(DQueue& q, std::uint32_t timeoutMs) {
  std::uint8_t err = 0;
  return static_cast<DMsg*>(q.Pend(timeoutMs, &err));
}

// The values of an object of doubles, read under a read access; empty when
// it cannot be read.
inline std::vector<double> ProcValues(GenericData* o) {
  void* p = nullptr;
  std::vector<double> v;
  if (o->LockForRead(&p) != 0) return v;
  const auto* d = static_cast<const double*>(p);
  v.assign(d, d + o->GetSize());
  o->UnlockAfterRead(DATASTATE_UNCHANGED);
  return v;
}
