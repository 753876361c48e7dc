#include "RawHwDataAllocator.h"

RawHwDataAllocator::RawHwDataAllocator() : DataObjectAllocator("RawHwDataAllocator", true) {}

RawHwDataAllocator& RawHwDataAllocator::Instance() {
  static RawHwDataAllocator pool;
  return pool;
}
