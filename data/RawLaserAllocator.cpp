#include "RawLaserAllocator.h"

namespace nalto {

RawLaserAllocator::RawLaserAllocator() : DataObjectAllocator("RawLaserAllocator") {}

RawLaserAllocator& RawLaserAllocator::Instance() {
  static RawLaserAllocator pool;
  return pool;
}

}  // namespace nalto
