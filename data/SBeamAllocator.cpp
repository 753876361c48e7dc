#include "SBeamAllocator.h"

SBeamAllocator::SBeamAllocator() : DataObjectAllocator("SBeamAllocator") {}

SBeamAllocator& SBeamAllocator::Instance() {
  static SBeamAllocator pool;
  return pool;
}
