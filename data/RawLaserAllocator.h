#pragma once
#include "DataObjectAllocator.h"
#include <nalto/RawLaser.h>

namespace nalto {

// The process-wide pool of raw laser channels, "RawLaserAllocator".
class RawLaserAllocator : public DataObjectAllocator<RawLaser> {
 public:
  static RawLaserAllocator& Instance();

 private:
  RawLaserAllocator();
};

}  // namespace nalto
