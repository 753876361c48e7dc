/*
 * Turns the side-channel words of a hardware block into a pooled encoder object. Unpack and direct
 * callers share CreateRawEncoder, which allocates, locks the source, then the result, extracts,
 * and commits last.
 */
#include "RawEncoderCreator.h"

#include "DataRef.h"
#include <nalto/DataTypes.h>
#include <nalto/RawEncoder.h>
#include "DataAllocators.h"
#include <nalto/RawHwData.h>
#include "ReadAccess.h"
#include "RawWordExtraction.h"
#include "TraceOut.h"
#include "WriteAccess.h"

namespace nalto {

RawEncoderCreator::RawEncoderCreator() : RawUnpackFilter("RawEncoderCreator") { StartFilter(); }

RawEncoderCreator::~RawEncoderCreator() { StopFilter(); }

std::int32_t RawEncoderCreator::NewConversion(DFilterMsg* msg) {
  TraceOut("RawEncoderCreator::NewConversion()\n");
  return ReplyUnpacked(msg);
}

GenericData* RawEncoderCreator::Unpack(RawHwData* source) { return CreateRawEncoder(source); }

RawEncoder* RawEncoderCreator::CreateRawEncoder(RawHwData* source) {
  // A block of size 4096 asks the pool for 1024 points.
  if (!source) return nullptr;
  // Every path out gives back what is still held in the reverse order: the
  // result's write access, the source's read access, the result.
  DataRef<RawEncoder> dest(
      RawEncoderAllocator::Instance().Alloc(static_cast<std::int32_t>(source->GetSize()) / 4));
  if (!dest) return nullptr;
  ReadAccess in(source);
  if (!in.Held()) return nullptr;
  WriteAccess out(dest.get(), DATASTATE_UNCHANGED);
  if (!out.Held()) return nullptr;
  std::uint32_t first = 0;
  std::int32_t points = RawWordExtraction::ExtractEncoder(
      in.Elements<std::int32_t>(), static_cast<std::int32_t>(source->GetSize()), out.Elements<std::int32_t>(),
      static_cast<std::int32_t>(dest->GetCapacity()), first);
  in.Unlock();
  // A negative count from the extraction becomes zero points, so the caller gets a valid but empty
  // object here, not null.
  if (points < 0) points = 0;
  // Set while write access is still held, before Commit marks the object valid.
  dest->SetStartCount(static_cast<std::int32_t>(first));
  out.Commit(DATASTATE_VALID, static_cast<std::uint32_t>(points));
  // Ownership passes to the caller; the early returns above leave it with dest.
  return dest.release();
}

}  // namespace nalto
