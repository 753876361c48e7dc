#include "MiniSBeamAllocator.h"

namespace nalto {

MiniSBeamAllocator::MiniSBeamAllocator() : DataObjectAllocator("MiniSBeamAllocator") {}

MiniSBeamAllocator& MiniSBeamAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static MiniSBeamAllocator* pool = new MiniSBeamAllocator;
  return *pool;
}

}  // namespace nalto
