#pragma once
#include <cstdint>

#include "DataObjectAllocator.h"
#include <nalto/MetaVals.h>

namespace nalto {

// The pool of MetaVals, "MetaValsAllocator". A request for capacity -1 gets
// MetaVals::kDefaultCapacity bytes. The pool constructs a new object only
// while it owns fewer objects than its maximum object count; otherwise a
// request that no free object can serve gives null.
class MetaValsAllocator : public DataObjectAllocator<MetaVals> {
 public:
  // The process-wide pool.
  static MetaValsAllocator& Instance();

  // A MetaVals of at least `capacity` bytes (-1: the default capacity) with
  // one reference and a new serial number, or null.
  MetaVals* Alloc(std::int32_t capacity);

 protected:
  explicit MetaValsAllocator(std::int32_t maxObjectCount = kMaxObjectCount);
};

}  // namespace nalto
