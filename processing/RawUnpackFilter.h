#pragma once
#include <cstdint>

#include "Filter.h"

class GenericData;
class RawHwData;

namespace nalto {

// Base of the filters that unpack one stream of a RawHwData block into a
// new object of their own type (raw laser, raw encoder). The subclass
// starts and stops the task as every filter does.
class RawUnpackFilter : public Filter {
 public:
  ~RawUnpackFilter() override;

  std::int32_t GetFilterKind() override;  // FILTER_KIND_CREATOR

 protected:
  explicit RawUnpackFilter(const char* name);

  // A new object unpacked from `source` (one reference), or null.
  virtual GenericData* Unpack(RawHwData* source) = 0;

  // The request handling: -1 for a null message; otherwise the reply with
  // status 0 and Unpack's result, or with no result when the request has no
  // source or a source other than RawHwData or the unpacking failed. Each
  // failure is traced, beginning with the filter's name.
  std::int32_t ReplyUnpacked(DFilterMsg* msg);
};

}  // namespace nalto
