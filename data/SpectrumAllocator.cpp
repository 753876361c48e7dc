#include "SpectrumAllocator.h"

namespace nalto {

SpectrumAllocator::SpectrumAllocator() : DataObjectAllocator("SpectrumAllocator") {}

SpectrumAllocator& SpectrumAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static SpectrumAllocator* pool = new SpectrumAllocator;
  return *pool;
}

}  // namespace nalto
