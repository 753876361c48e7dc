#include "RawHwDataAllocator.h"

namespace nalto {

RawHwDataAllocator::RawHwDataAllocator() : DataObjectAllocator("RawHwDataAllocator", true) {}

RawHwDataAllocator& RawHwDataAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static RawHwDataAllocator* pool = new RawHwDataAllocator;
  return *pool;
}

}  // namespace nalto
