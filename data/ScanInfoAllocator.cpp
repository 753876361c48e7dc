#include "ScanInfoAllocator.h"

namespace nalto {

ScanInfoAllocator::ScanInfoAllocator() : DataObjectAllocator("ScanInfoAllocator") {}

ScanInfoAllocator& ScanInfoAllocator::Instance() {
  static ScanInfoAllocator pool;
  return pool;
}

}  // namespace nalto
