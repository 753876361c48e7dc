#pragma once
#include "DataObjectAllocator.h"
#include <nalto/ScanInfo.h>

namespace nalto {

// The process-wide pool of scan containers, "ScanInfoAllocator".
// A ScanInfo has no elements: the pool is always asked for capacity 0.
class ScanInfoAllocator : public DataObjectAllocator<ScanInfo> {
 public:
  static ScanInfoAllocator& Instance();

  using DataObjectAllocator<ScanInfo>::Alloc;
  ScanInfo* Alloc() { return Alloc(0); }

 private:
  ScanInfoAllocator();
};

}  // namespace nalto
