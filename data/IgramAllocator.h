#pragma once
#include "DataObjectAllocator.h"
#include <nalto/Igram.h>

namespace nalto {

// The process-wide pool of interferograms, "IgramAllocator".
class IgramAllocator : public DataObjectAllocator<Igram> {
 public:
  static IgramAllocator& Instance();

 private:
  IgramAllocator();
};

}  // namespace nalto
