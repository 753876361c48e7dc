#pragma once
#include "DataObjectAllocator.h"
#include "RawIgram.h"

// The process-wide pool of raw IR channels, "RawIgramAllocator".
class RawIgramAllocator : public DataObjectAllocator<RawIgram> {
 public:
  static RawIgramAllocator& Instance();

 private:
  RawIgramAllocator();
};
