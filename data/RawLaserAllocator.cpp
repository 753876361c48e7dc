#include "RawLaserAllocator.h"

RawLaserAllocator::RawLaserAllocator() : DataObjectAllocator("RawLaserAllocator") {}

RawLaserAllocator& RawLaserAllocator::Instance() {
  static RawLaserAllocator pool;
  return pool;
}
