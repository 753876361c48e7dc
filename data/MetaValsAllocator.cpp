#include "MetaValsAllocator.h"

namespace nalto {

MetaValsAllocator::MetaValsAllocator(std::int32_t maxObjectCount)
    : DataObjectAllocator("MetaValsAllocator", true, maxObjectCount) {}

MetaValsAllocator& MetaValsAllocator::Instance() {
  static MetaValsAllocator s_pool;
  return s_pool;
}

MetaVals* MetaValsAllocator::Alloc(std::int32_t capacity) {
  return DataObjectAllocator::Alloc(capacity == -1 ? MetaVals::kDefaultCapacity : capacity);
}

}  // namespace nalto
