#include "IgramAllocator.h"

namespace nalto {

IgramAllocator::IgramAllocator() : DataObjectAllocator("IgramAllocator") {}

IgramAllocator& IgramAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static IgramAllocator* pool = new IgramAllocator;
  return *pool;
}

}  // namespace nalto
