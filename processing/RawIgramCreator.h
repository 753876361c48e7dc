#pragma once
#include <cstdint>

#include "Filter.h"

class RawHwData;
class RawIgram;

namespace nalto {

// Unpacks the IR detector channel of a RawHwData block into a RawIgram
// (node 1 of the chain; runs only when an application asks for raw IR
// data).
class RawIgramCreator : public Filter {
 public:
  RawIgramCreator();
  ~RawIgramCreator() override;

  std::int32_t GetFilterKind() override;
  // Replies status 0 on every path. The result is taken from its pool,
  // sized from the source, before the source is checked: a request the
  // filter cannot convert is answered with that empty object (or with none
  // when there was no source to size it from).
  std::int32_t NewConversion(DFilterMsg* msg) override;

  // IR samples of the block (N/2 for a block of N words) into `dest`: 0;
  // -2 when dest holds fewer than N/2 samples; -1 for a missing object or a
  // failed lock. dest is finished (length set, unlocked) on success; on
  // failure it is left empty.
  std::int32_t ConvertRawIgram(RawHwData* source, RawIgram* dest);
  // A new RawIgram with the block's IR samples, or null when the pool has
  // none. On a failed conversion the (empty) object is still returned.
  RawIgram* CreateRawIgram(RawHwData* source);
};

}  // namespace nalto
