#pragma once
#include "DataObjectAllocator.h"
#include <nalto/RawIgram.h>

namespace nalto {

// The process-wide pool of raw IR channels, "RawIgramAllocator".
class RawIgramAllocator : public DataObjectAllocator<RawIgram> {
 public:
  static RawIgramAllocator& Instance();

 private:
  RawIgramAllocator();
};

}  // namespace nalto
