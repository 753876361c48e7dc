#include "SpectrumAllocator.h"

namespace nalto {

SpectrumAllocator::SpectrumAllocator() : DataObjectAllocator("SpectrumAllocator") {}

SpectrumAllocator& SpectrumAllocator::Instance() {
  static SpectrumAllocator pool;
  return pool;
}

}  // namespace nalto
