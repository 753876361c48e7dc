#include "SBeamAllocator.h"

namespace nalto {

SBeamAllocator::SBeamAllocator() : DataObjectAllocator("SBeamAllocator") {}

SBeamAllocator& SBeamAllocator::Instance() {
  static SBeamAllocator pool;
  return pool;
}

}  // namespace nalto
