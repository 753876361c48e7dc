#include "RawEncoderAllocator.h"

namespace nalto {

RawEncoderAllocator::RawEncoderAllocator() : DataObjectAllocator("RawEncoderAllocator") {}

RawEncoderAllocator& RawEncoderAllocator::Instance() {
  static RawEncoderAllocator pool;
  return pool;
}

}  // namespace nalto
