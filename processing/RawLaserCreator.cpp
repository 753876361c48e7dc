#include "RawLaserCreator.h"

#include "DataRef.h"
#include <nalto/DataTypes.h>
#include <nalto/RawHwData.h>
#include <nalto/RawLaser.h>
#include "ReadAccess.h"
#include "DataAllocators.h"
#include "RawWordExtraction.h"
#include "TraceOut.h"
#include "WriteAccess.h"

namespace nalto {

RawLaserCreator::RawLaserCreator() : RawUnpackFilter("RawLaserCreator") { StartFilter(); }

RawLaserCreator::~RawLaserCreator() { StopFilter(); }

std::int32_t RawLaserCreator::NewConversion(DFilterMsg* msg) { return ReplyUnpacked(msg); }

GenericData* RawLaserCreator::Unpack(RawHwData* source) { return CreateRawLaser(source); }

RawLaser* RawLaserCreator::CreateRawLaser(RawHwData* source) {
  if (!source) return nullptr;
  const std::int32_t samples = static_cast<std::int32_t>(source->GetSize()) / 2;
  // Every path out gives back what is still held in the reverse order: the
  // result's write access, the source's read access, the result.
  DataRef<RawLaser> dest(RawLaserAllocator::Instance().Alloc(samples));
  if (!dest) return nullptr;
  ReadAccess in(source);
  if (!in.Held()) return nullptr;
  WriteAccess out(dest.get(), DATASTATE_UNCHANGED);
  if (!out.Held()) return nullptr;
  // The size is read again under the lock: the block may have changed.
  const auto n = static_cast<std::int32_t>(source->GetSize());
  std::int32_t made = RawWordExtraction::ExtractChannel(
      in.Elements<std::int32_t>(), n, source->GetFirstChannelPos(), out.Elements<std::int32_t>(), nullptr,
      static_cast<std::int32_t>(dest->GetCapacity()));
  in.Unlock();
  if (made < 0) return nullptr;
  out.Commit(DATASTATE_VALID, static_cast<std::uint32_t>(made));
  return dest.release();
}

}  // namespace nalto
