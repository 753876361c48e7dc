#include "IgramAllocator.h"

IgramAllocator::IgramAllocator() : DataObjectAllocator("IgramAllocator") {}

IgramAllocator& IgramAllocator::Instance() {
  static IgramAllocator pool;
  return pool;
}
