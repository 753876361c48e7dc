#include "RawIgramAllocator.h"

namespace nalto {

RawIgramAllocator::RawIgramAllocator() : DataObjectAllocator("RawIgramAllocator") {}

RawIgramAllocator& RawIgramAllocator::Instance() {
  static RawIgramAllocator pool;
  return pool;
}

}  // namespace nalto
