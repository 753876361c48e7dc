#include "VelCurveAllocator.h"

namespace nalto {

VelCurveAllocator::VelCurveAllocator() : DataObjectAllocator("VelCurveAllocator") {}

VelCurveAllocator& VelCurveAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static VelCurveAllocator* pool = new VelCurveAllocator;
  return *pool;
}

}  // namespace nalto
