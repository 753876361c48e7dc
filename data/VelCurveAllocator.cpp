#include "VelCurveAllocator.h"

namespace nalto {

VelCurveAllocator::VelCurveAllocator() : DataObjectAllocator("VelCurveAllocator") {}

VelCurveAllocator& VelCurveAllocator::Instance() {
  static VelCurveAllocator pool;
  return pool;
}

}  // namespace nalto
