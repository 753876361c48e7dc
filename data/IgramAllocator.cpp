#include "IgramAllocator.h"

namespace nalto {

IgramAllocator::IgramAllocator() : DataObjectAllocator("IgramAllocator") {}

IgramAllocator& IgramAllocator::Instance() {
  static IgramAllocator pool;
  return pool;
}

}  // namespace nalto
