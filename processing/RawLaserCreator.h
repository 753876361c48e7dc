#pragma once
#include <cstdint>

#include "RawUnpackFilter.h"

class RawHwData;
class RawLaser;

namespace nalto {

// Unpacks the reference laser channel of a RawHwData block into a RawLaser
// (node 2 of the chain).
class RawLaserCreator : public RawUnpackFilter {
 public:
  RawLaserCreator();
  ~RawLaserCreator() override;

  // Replies status 0 on every path; no result when the request has no
  // RawHwData source or the conversion failed.
  std::int32_t NewConversion(DFilterMsg* msg) override;

  // A new RawLaser with the block's N/2 laser samples, or null (pool empty,
  // lock failure).
  RawLaser* CreateRawLaser(RawHwData* source);

 protected:
  GenericData* Unpack(RawHwData* source) override;
};

}  // namespace nalto
