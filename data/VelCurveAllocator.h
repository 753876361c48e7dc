#pragma once
#include "DataObjectAllocator.h"
#include <nalto/VelCurve.h>

namespace nalto {

// The process-wide pool of velocity curves, "VelCurveAllocator".
class VelCurveAllocator : public DataObjectAllocator<VelCurve> {
 public:
  static VelCurveAllocator& Instance();

 private:
  VelCurveAllocator();
};

}  // namespace nalto
