#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

#include <nalto/DMsg.h>

namespace nalto {

// A message that carries up to two data objects and two values.
// Code 0x1080 (collector to data manager): m_pObject is a ScanInfo ready for
// processing, or null when m_pObject2 holds a raw data object to be wrapped;
// m_lValue2 is handed on with the scan. Code 0x2080 (data manager to the
// instrument's data task): m_pObject is the object with one reference held
// for the receiver, m_lValue the notification generation.
class DataMsg : public DMsg {
 public:
  DataMsg(std::uint32_t id, std::int32_t param, DQueue* replyQueue, GenericData* object, GenericData* object2,
          std::int32_t value, std::int32_t value2);
  ~DataMsg() override;

  // A scan and every object delivered travel in a DataMsg, so their storage
  // is recycled through a bounded process-wide free list rather than taken
  // from the heap each time.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;

  GenericData* m_pObject;
  std::int32_t m_lValue;
  GenericData* m_pObject2;
  std::int32_t m_lValue2;
};

}  // namespace nalto
