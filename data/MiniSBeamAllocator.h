#pragma once
#include "DataObjectAllocator.h"
#include <nalto/MiniSBeam.h>

namespace nalto {

// The process-wide pool of mini single beams, "MiniSBeamAllocator".
class MiniSBeamAllocator : public DataObjectAllocator<MiniSBeam> {
 public:
  static MiniSBeamAllocator& Instance();

 private:
  MiniSBeamAllocator();
};

}  // namespace nalto
