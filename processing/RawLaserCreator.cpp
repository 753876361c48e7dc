#include "RawLaserCreator.h"

#include <nalto/DataTypes.h>
#include <nalto/RawHwData.h>
#include <nalto/RawLaser.h>
#include "DataAllocators.h"
#include "RawWordExtraction.h"
#include "TraceOut.h"

namespace nalto {

RawLaserCreator::RawLaserCreator() : RawUnpackFilter("RawLaserCreator") { StartFilter(); }

RawLaserCreator::~RawLaserCreator() { StopFilter(); }

std::int32_t RawLaserCreator::NewConversion(DFilterMsg* msg) { return ReplyUnpacked(msg); }

GenericData* RawLaserCreator::Unpack(RawHwData* source) { return CreateRawLaser(source); }

RawLaser* RawLaserCreator::CreateRawLaser(RawHwData* source) {
  if (!source) return nullptr;
  const std::int32_t samples = static_cast<std::int32_t>(source->GetSize()) / 2;
  RawLaser* dest = RawLaserAllocator::Instance().Alloc(samples);
  if (!dest) return nullptr;
  void* in = nullptr;
  void* out = nullptr;
  if (!BeginUnpack(source, &in, dest, &out)) return nullptr;
  // The size is read again under the lock: the block may have changed.
  const auto n = static_cast<std::int32_t>(source->GetSize());
  std::int32_t made = RawWordExtraction::ExtractChannel(
      static_cast<const std::int32_t*>(in), n, source->GetFirstChannelPos(),
      static_cast<std::int32_t*>(out), nullptr, static_cast<std::int32_t>(dest->GetCapacity()));
  source->UnlockAfterRead(DATASTATE_UNCHANGED);
  if (made < 0) {
    dest->UnlockWithSize(DATASTATE_UNCHANGED, 0);
    dest->Release();
    return nullptr;
  }
  dest->UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(made));
  return dest;
}

}  // namespace nalto
