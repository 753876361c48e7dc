#include "RawIgramAllocator.h"

RawIgramAllocator::RawIgramAllocator() : DataObjectAllocator("RawIgramAllocator") {}

RawIgramAllocator& RawIgramAllocator::Instance() {
  static RawIgramAllocator pool;
  return pool;
}
