#include "RawHwDataAllocator.h"

namespace nalto {

RawHwDataAllocator::RawHwDataAllocator() : DataObjectAllocator("RawHwDataAllocator", true) {}

RawHwDataAllocator& RawHwDataAllocator::Instance() {
  static RawHwDataAllocator pool;
  return pool;
}

}  // namespace nalto
