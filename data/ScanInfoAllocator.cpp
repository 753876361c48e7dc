#include "ScanInfoAllocator.h"

namespace nalto {

ScanInfoAllocator::ScanInfoAllocator() : DataObjectAllocator("ScanInfoAllocator") {}

ScanInfoAllocator& ScanInfoAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static ScanInfoAllocator* pool = new ScanInfoAllocator;
  return *pool;
}

}  // namespace nalto
