#include "MiniSBeamAllocator.h"

MiniSBeamAllocator::MiniSBeamAllocator() : DataObjectAllocator("MiniSBeamAllocator") {}

MiniSBeamAllocator& MiniSBeamAllocator::Instance() {
  static MiniSBeamAllocator pool;
  return pool;
}
