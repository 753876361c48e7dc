#include "VelCurveAllocator.h"

VelCurveAllocator::VelCurveAllocator() : DataObjectAllocator("VelCurveAllocator") {}

VelCurveAllocator& VelCurveAllocator::Instance() {
  static VelCurveAllocator pool;
  return pool;
}
