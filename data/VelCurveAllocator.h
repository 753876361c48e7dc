#pragma once
#include "DataObjectAllocator.h"
#include "VelCurve.h"

// The process-wide pool of velocity curves, "VelCurveAllocator".
class VelCurveAllocator : public DataObjectAllocator<VelCurve> {
 public:
  static VelCurveAllocator& Instance();

 private:
  VelCurveAllocator();
};
