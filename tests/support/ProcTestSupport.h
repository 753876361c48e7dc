#pragma once
#include <cstdint>
#include <initializer_list>

#include "Allocator.h"
#include <nalto/DMsg.h>
#include <nalto/DQueue.h>
#include "DataMsg.h"
#include <nalto/GenericData.h>

namespace nalto {

// Number of the pool's objects that are not on its free list. Only
// meaningful while nothing else uses the pool.
inline std::int32_t ProcObjectsInUse(Allocator& pool) { return pool.GetObjectCount() - pool.GetFreeCount(); }

// Takes the next message from a queue within timeoutMs; null on timeout.
inline DMsg* ProcTakeMsg(DQueue& q, std::uint32_t timeoutMs) {
  std::uint8_t err = 0;
  return static_cast<DMsg*>(q.Pend(timeoutMs, &err));
}

// Releases every message waiting in a queue, and the object each data
// message hands over.
inline void ProcDrainMessages(DQueue& q) {
  std::uint8_t err = 0;
  while (auto* m = static_cast<DMsg*>(q.Accept(&err))) {
    if (auto* d = dynamic_cast<DataMsg*>(m)) {
      if (d->m_pObject) d->m_pObject->Release();
      d->m_pObject = nullptr;
    }
    m->Release();
  }
}

// The mask of the filter chain's nodes with the given indices.
inline std::uint32_t ProcNodes(std::initializer_list<int> indices) {
  std::uint32_t mask = 0;
  for (int i : indices) mask |= 1u << i;
  return mask;
}

}  // namespace nalto
