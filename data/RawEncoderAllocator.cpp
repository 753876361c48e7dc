#include "RawEncoderAllocator.h"

RawEncoderAllocator::RawEncoderAllocator() : DataObjectAllocator("RawEncoderAllocator") {}

RawEncoderAllocator& RawEncoderAllocator::Instance() {
  static RawEncoderAllocator pool;
  return pool;
}
