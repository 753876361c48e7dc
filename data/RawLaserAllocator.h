#pragma once
#include "DataObjectAllocator.h"
#include "RawLaser.h"

// The process-wide pool of raw laser channels, "RawLaserAllocator".
class RawLaserAllocator : public DataObjectAllocator<RawLaser> {
 public:
  static RawLaserAllocator& Instance();

 private:
  RawLaserAllocator();
};
