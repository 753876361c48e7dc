#pragma once
#include "DataObjectAllocator.h"
#include "SBeam.h"

// The process-wide pool of single beams, "SBeamAllocator".
class SBeamAllocator : public DataObjectAllocator<SBeam> {
 public:
  static SBeamAllocator& Instance();

 private:
  SBeamAllocator();
};
