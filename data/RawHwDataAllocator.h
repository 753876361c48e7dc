#pragma once
#include "DataObjectAllocator.h"
#include <nalto/RawHwData.h>

namespace nalto {

// The process-wide pool of raw hardware blocks, "RawHwDataAllocator".
// It makes a new object only while it holds fewer objects than its maximum
// object count.
class RawHwDataAllocator : public DataObjectAllocator<RawHwData> {
 public:
  static RawHwDataAllocator& Instance();

 private:
  RawHwDataAllocator();
};

}  // namespace nalto
