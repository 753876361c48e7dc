#include "RawIgramAllocator.h"

namespace nalto {

RawIgramAllocator::RawIgramAllocator() : DataObjectAllocator("RawIgramAllocator") {}

RawIgramAllocator& RawIgramAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static RawIgramAllocator* pool = new RawIgramAllocator;
  return *pool;
}

}  // namespace nalto
