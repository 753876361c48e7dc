#include "MetaValsAllocator.h"

namespace nalto {

MetaValsAllocator::MetaValsAllocator(std::int32_t maxObjectCount)
    : DataObjectAllocator("MetaValsAllocator", true, maxObjectCount) {}

MetaValsAllocator& MetaValsAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static MetaValsAllocator* s_pool = new MetaValsAllocator;
  return *s_pool;
}

MetaVals* MetaValsAllocator::Alloc(std::int32_t capacity) {
  return DataObjectAllocator::Alloc(capacity == -1 ? MetaVals::kDefaultCapacity : capacity);
}

}  // namespace nalto
