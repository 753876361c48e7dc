#pragma once
#include "DataObjectAllocator.h"
#include <nalto/SBeam.h>

namespace nalto {

// The process-wide pool of single beams, "SBeamAllocator".
class SBeamAllocator : public DataObjectAllocator<SBeam> {
 public:
  static SBeamAllocator& Instance();

 private:
  SBeamAllocator();
};

}  // namespace nalto
