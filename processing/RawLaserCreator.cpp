#include "RawLaserCreator.h"

#include "DataTypes.h"
#include "RawHwData.h"
#include "RawLaser.h"
#include "RawLaserAllocator.h"
#include "RawWordExtraction.h"
#include "TraceOut.h"

RawLaserCreator::RawLaserCreator() : Filter("RawLaserCreator") { StartFilter(); }

RawLaserCreator::~RawLaserCreator() { StopFilter(); }

std::int32_t RawLaserCreator::GetFilterKind() { return FILTER_KIND_CREATOR; }

std::int32_t RawLaserCreator::NewConversion(DFilterMsg* msg) {
  if (!msg) {
    TraceOut("RawLaserCreator: Bad pointer\n");
    return -1;
  }
  GenericData* source = msg->GetSource();
  RawLaser* result = nullptr;
  if (!source) {
    TraceOut("RawLaserCreator: Bad pointer\n");
  } else if (source->GetType() != DATATYPE_RAWHWDATA) {
    TraceOut("RawLaserCreator: Bad data type (source)\n");
  } else {
    result = CreateRawLaser(static_cast<RawHwData*>(source));
    if (!result) TraceOut("RawLaserCreator: Error in conversion\n");
  }
  return Reply(msg, FILTER_MSG_DONE, FILTER_STATUS_OK, result);
}

RawLaser* RawLaserCreator::CreateRawLaser(RawHwData* source) {
  if (!source) return nullptr;
  const std::int32_t samples = static_cast<std::int32_t>(source->GetSize()) / 2;
  RawLaser* dest = RawLaserAllocator::Instance().Alloc(samples);
  if (!dest) return nullptr;
  void* in = nullptr;
  void* out = nullptr;
  if (source->LockForRead(&in) != 0) {
    dest->Release();
    return nullptr;
  }
  if (dest->LockForWrite(&out) != 0) {
    source->UnlockAfterRead(DATASTATE_UNCHANGED);
    dest->Release();
    return nullptr;
  }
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
