#pragma once
#include "DataObjectAllocator.h"
#include <nalto/RawEncoder.h>

namespace nalto {

// The process-wide pool of raw encoder channels, "RawEncoderAllocator".
class RawEncoderAllocator : public DataObjectAllocator<RawEncoder> {
 public:
  static RawEncoderAllocator& Instance();

 private:
  RawEncoderAllocator();
};

}  // namespace nalto
