#include "RawEncoderCreator.h"

#include "DataTypes.h"
#include "RawEncoder.h"
#include "RawEncoderAllocator.h"
#include "RawHwData.h"
#include "RawWordExtraction.h"
#include "TraceOut.h"

RawEncoderCreator::RawEncoderCreator() : Filter("RawEncoderCreator") { StartFilter(); }

RawEncoderCreator::~RawEncoderCreator() { StopFilter(); }

std::int32_t RawEncoderCreator::GetFilterKind() { return FILTER_KIND_CREATOR; }

std::int32_t RawEncoderCreator::NewConversion(DFilterMsg* msg) {
  TraceOut("RawEncoderCreator::NewConversion()\n");
  if (!msg) {
    TraceOut("RawEncoderCreator: Bad pointer\n");
    return -1;
  }
  GenericData* source = msg->GetSource();
  RawEncoder* result = nullptr;
  if (!source) {
    TraceOut("RawEncoderCreator: Bad pointer\n");
  } else if (source->GetType() != DATATYPE_RAWHWDATA) {
    TraceOut("RawEncoderCreator: Bad data type (source)\n");
  } else {
    result = CreateRawEncoder(static_cast<RawHwData*>(source));
    if (!result) TraceOut("RawEncoderCreator: Error in conversion\n");
  }
  return Reply(msg, FILTER_MSG_DONE, FILTER_STATUS_OK, result);
}

RawEncoder* RawEncoderCreator::CreateRawEncoder(RawHwData* source) {
  if (!source) return nullptr;
  RawEncoder* dest =
      RawEncoderAllocator::Instance().Alloc(static_cast<std::int32_t>(source->GetSize()) / 4);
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
