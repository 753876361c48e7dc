#pragma once
#include <cstdint>

#include "RawUnpackFilter.h"

class RawHwData;
class RawEncoder;

namespace nalto {

// Decodes the side-channel stream of a RawHwData block into encoder
// positions (node 3 of the chain).
class RawEncoderCreator : public RawUnpackFilter {
 public:
  RawEncoderCreator();
  ~RawEncoderCreator() override;

  // Replies status 0 on every path; no result when the request has no
  // RawHwData source or the conversion failed.
  std::int32_t NewConversion(DFilterMsg* msg) override;

  // A new RawEncoder of N/4 points holding the cumulative positions and the
  // stream's first value, or null (pool empty, lock failure). A truncated
  // stream gives fewer points.
  RawEncoder* CreateRawEncoder(RawHwData* source);

 protected:
  GenericData* Unpack(RawHwData* source) override;
};

}  // namespace nalto
