/*
 * Checks a request's source object, lets the subclass's Unpack convert it, and replies with the
 * outcome.
 */
#include "RawUnpackFilter.h"

#include <nalto/DataTypes.h>
#include <nalto/RawHwData.h>
#include "TraceOut.h"

namespace nalto {

RawUnpackFilter::RawUnpackFilter(const char* name) : Filter(name) {}

RawUnpackFilter::~RawUnpackFilter() = default;

std::int32_t RawUnpackFilter::GetFilterKind() { return FILTER_KIND_CREATOR; }

std::int32_t RawUnpackFilter::ReplyUnpacked(DFilterMsg* msg) {
  if (!msg) {
    TraceOut("%s: Bad pointer\n", GetName());
    return -1;
  }
  GenericData* source = msg->GetSource();
  GenericData* result = nullptr;
  if (!source) {
    TraceOut("%s: Bad pointer\n", GetName());
  } else if (source->GetType() != DATATYPE_RAWHWDATA) {
    TraceOut("%s: Bad data type (source)\n", GetName());
  } else {
    // static_cast checks nothing at run time, so it relies on the type test above.
    result = Unpack(static_cast<RawHwData*>(source));
    if (!result) TraceOut("%s: Error in conversion\n", GetName());
  }
  // Failures past the null check also end here, with result still null, so the request gets its
  // reply.
  return Reply(msg, FILTER_MSG_DONE, FILTER_STATUS_OK, result);
}

}  // namespace nalto
