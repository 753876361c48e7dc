#include "ScanInfoAllocator.h"

ScanInfoAllocator::ScanInfoAllocator() : DataObjectAllocator("ScanInfoAllocator") {}

ScanInfoAllocator& ScanInfoAllocator::Instance() {
  static ScanInfoAllocator pool;
  return pool;
}
