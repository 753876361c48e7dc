/*
 * Extracts the channel at a block's second channel position into a pooled object with half as many
 * samples as the block's size. NewConversion serves messages and CreateRawIgram serves direct
 * callers; both allocate first and then go through ConvertRawIgram. Neither looks at its return
 * code, so the object is handed on even when the conversion failed.
 */
#include "RawIgramCreator.h"

#include <nalto/DataTypes.h>
#include <nalto/RawHwData.h>
#include <nalto/RawIgram.h>
#include "ReadAccess.h"
#include "DataAllocators.h"
#include "RawWordExtraction.h"
#include "TraceOut.h"
#include "WriteAccess.h"

namespace nalto {

RawIgramCreator::RawIgramCreator() : Filter("RawIgramCreator") { StartFilter(); }

RawIgramCreator::~RawIgramCreator() { StopFilter(); }

std::int32_t RawIgramCreator::GetFilterKind() { return FILTER_KIND_CREATOR; }

std::int32_t RawIgramCreator::NewConversion(DFilterMsg* msg) {
  // Without a message there is nothing to reply to, so this path alone returns without calling
  // Reply.
  if (!msg) {
    TraceOut("RawIgramCreator: Bad pointer\n");
    return -1;
  }
  GenericData* source = msg->GetSource();
  if (!source) {
    TraceOut("RawIgramCreator: Bad pointer\n");
    return Reply(msg, FILTER_MSG_DONE, FILTER_STATUS_OK, nullptr);
  }
  // The result is sized from the source before its type is known; a source
  // that cannot be converted is answered with the empty object.
  RawIgram* dest = RawIgramAllocator::Instance().Alloc(static_cast<std::int32_t>(source->GetSize() / 2));
  if (!dest) {
    TraceOut("RawIgramCreator: Unable to allocate dest object\n");
    return Reply(msg, FILTER_MSG_DONE, FILTER_STATUS_OK, nullptr);
  }
  // The static_cast below checks nothing at run time, so the type must be tested before it.
  if (source->GetType() != DATATYPE_RAWHWDATA) {
    TraceOut("RawIgramCreator: Bad data type (source)\n");
  } else if (dest->GetType() != DATATYPE_RAWIGRAM) {
    TraceOut("RawIgramCreator: Bad data type (destination)\n");
  } else {
    ConvertRawIgram(static_cast<RawHwData*>(source), dest);
  }
  return Reply(msg, FILTER_MSG_DONE, FILTER_STATUS_OK, dest);
}

RawIgram* RawIgramCreator::CreateRawIgram(RawHwData* source) {
  if (!source) return nullptr;
  RawIgram* dest = RawIgramAllocator::Instance().Alloc(static_cast<std::int32_t>(source->GetSize() / 2));
  if (!dest) return nullptr;
  ConvertRawIgram(source, dest);
  return dest;
}

std::int32_t RawIgramCreator::ConvertRawIgram(RawHwData* source, RawIgram* dest) {
  if (!source || !dest) return -1;
  // Every path out gives back what is still held in the reverse order: the
  // result's write access, then the source's read access.
  ReadAccess in(source);
  if (!in.Held()) return -1;
  const auto n = static_cast<std::int32_t>(source->GetSize());
  const std::int32_t samples = n / 2;
  // The extraction is told it may write samples values, so dest must hold that many: a size of
  // 4096 needs 2048, and a capacity of 2047 gives -2.
  if (dest->GetCapacity() < static_cast<std::uint32_t>(samples)) return -2;
  WriteAccess out(dest, DATASTATE_UNCHANGED);
  if (!out.Held()) return -1;
  std::int32_t zeros = 0;
  std::int32_t made =
      RawWordExtraction::ExtractChannel(in.Elements<std::int32_t>(), n, source->GetSecondChannelPos(),
                                        out.Elements<std::int32_t>(), nullptr, samples, &zeros);
  in.Unlock();
  // Leaving before Commit means a failed extraction never marks dest valid.
  if (made < 0) return -1;
  // Only a trace: a channel whose zero count equals its sample count is still committed as valid
  // and returns 0.
  if (zeros == made) TraceOut("*** Zero Buffer\n");
  out.Commit(DATASTATE_VALID, static_cast<std::uint32_t>(made));
  return 0;
}

}  // namespace nalto
