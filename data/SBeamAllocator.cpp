#include "SBeamAllocator.h"

namespace nalto {

SBeamAllocator::SBeamAllocator() : DataObjectAllocator("SBeamAllocator") {}

SBeamAllocator& SBeamAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static SBeamAllocator* pool = new SBeamAllocator;
  return *pool;
}

}  // namespace nalto
