#include "SpectrumAllocator.h"

SpectrumAllocator::SpectrumAllocator() : DataObjectAllocator("SpectrumAllocator") {}

SpectrumAllocator& SpectrumAllocator::Instance() {
  static SpectrumAllocator pool;
  return pool;
}
