#include "MiniSBeamAllocator.h"

namespace nalto {

MiniSBeamAllocator::MiniSBeamAllocator() : DataObjectAllocator("MiniSBeamAllocator") {}

MiniSBeamAllocator& MiniSBeamAllocator::Instance() {
  static MiniSBeamAllocator pool;
  return pool;
}

}  // namespace nalto
