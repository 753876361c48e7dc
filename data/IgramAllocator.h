#pragma once
#include "DataObjectAllocator.h"
#include "Igram.h"

// The process-wide pool of interferograms, "IgramAllocator".
class IgramAllocator : public DataObjectAllocator<Igram> {
 public:
  static IgramAllocator& Instance();

 private:
  IgramAllocator();
};
