#pragma once
#include <cstdint>

#include <nalto/BufferData.h>
#include <nalto/NaltoExport.h>

// Raw reference-laser timing values of one scan (int32), unpacked from
// RawHwData. The buffer carries guard words. Names, self-test check and
// files: BufferData.h.
class NALTO_API RawLaser : public BufferData<std::int32_t> {
 public:
  explicit RawLaser(std::int32_t capacity);
  ~RawLaser() override;
};
