#include "RawEncoderCreator.h"

#include <nalto/DataTypes.h>
#include <nalto/RawEncoder.h>
#include "DataAllocators.h"
#include <nalto/RawHwData.h>
#include "RawWordExtraction.h"
#include "TraceOut.h"

namespace nalto {

RawEncoderCreator::RawEncoderCreator() : RawUnpackFilter("RawEncoderCreator") { StartFilter(); }

RawEncoderCreator::~RawEncoderCreator() { StopFilter(); }

std::int32_t RawEncoderCreator::NewConversion(DFilterMsg* msg) {
  TraceOut("RawEncoderCreator::NewConversion()\n");
  return ReplyUnpacked(msg);
}

GenericData* RawEncoderCreator::Unpack(RawHwData* source) { return CreateRawEncoder(source); }

RawEncoder* RawEncoderCreator::CreateRawEncoder(RawHwData* source) {
  if (!source) return nullptr;
  RawEncoder* dest =
      RawEncoderAllocator::Instance().Alloc(static_cast<std::int32_t>(source->GetSize()) / 4);
  if (!dest) return nullptr;
  void* in = nullptr;
  void* out = nullptr;
  if (!BeginUnpack(source, &in, dest, &out)) return nullptr;
  std::uint32_t first = 0;
  std::int32_t points = RawWordExtraction::ExtractEncoder(
      static_cast<const std::int32_t*>(in), static_cast<std::int32_t>(source->GetSize()),
      static_cast<std::int32_t*>(out), static_cast<std::int32_t>(dest->GetCapacity()), first);
  source->UnlockAfterRead(DATASTATE_UNCHANGED);
  if (points < 0) points = 0;
  dest->SetStartCount(static_cast<std::int32_t>(first));
  dest->UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(points));
  return dest;
}

}  // namespace nalto
