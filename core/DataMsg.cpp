/*
 * Constructs messages and recycles their storage: operator new asks the block cache first and
 * operator delete offers blocks to it first, with the heap serving when the cache is empty or
 * already holds 1024.
 */
#include "DataMsg.h"

#include <new>

#include "MsgBlockCache.h"

namespace nalto {

DataMsg::DataMsg(std::uint32_t id, std::int32_t param, DQueue* replyQueue, GenericData* object,
                 GenericData* object2, std::int32_t value, std::int32_t value2)
    : DMsg(id, param, replyQueue, nullptr, 0),
      m_pObject(object),
      m_lValue(value),
      m_pObject2(object2),
      m_lValue2(value2) {}

// Leaves both carried objects alone; a reference travelling with the message has to be released by
// its receiver.
DataMsg::~DataMsg() = default;

namespace {

// Blocks of sizeof(DataMsg) kept for reuse.
using DataMsgStore = MsgBlockCache<sizeof(DataMsg), 1024>;

}  // namespace

void* DataMsg::operator new(std::size_t size) {
  // A larger derived class inherits this operator, and a cached block would be too short for it.
  if (size == sizeof(DataMsg))
    if (void* p = DataMsgStore::Take()) return p;
  return ::operator new(size);
}

void DataMsg::operator delete(void* p, std::size_t size) {
  if (!p) return;
  if (size == sizeof(DataMsg) && DataMsgStore::Give(p)) return;
  ::operator delete(p);
}

void* DataMsg::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Called only when a constructor throws after the nothrow form allocated.
void DataMsg::operator delete(void* p, const std::nothrow_t&) noexcept {
  operator delete(p, sizeof(DataMsg));
}

}  // namespace nalto
