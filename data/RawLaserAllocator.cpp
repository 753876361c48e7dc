#include "RawLaserAllocator.h"

namespace nalto {

RawLaserAllocator::RawLaserAllocator() : DataObjectAllocator("RawLaserAllocator") {}

RawLaserAllocator& RawLaserAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static RawLaserAllocator* pool = new RawLaserAllocator;
  return *pool;
}

}  // namespace nalto
