#include "RawEncoderAllocator.h"

namespace nalto {

RawEncoderAllocator::RawEncoderAllocator() : DataObjectAllocator("RawEncoderAllocator") {}

RawEncoderAllocator& RawEncoderAllocator::Instance() {
  // Never destroyed: the chain's threads may still use it while the
  // process exits.
  static RawEncoderAllocator* pool = new RawEncoderAllocator;
  return *pool;
}

}  // namespace nalto
