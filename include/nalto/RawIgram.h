#pragma once
#include <cstdint>

#include <nalto/BufferData.h>
#include <nalto/NaltoExport.h>

// Raw IR detector samples of one scan (int32), unpacked from RawHwData.
// Names, self-test check and files: BufferData.h.
class NALTO_API RawIgram : public BufferData<std::int32_t> {
 public:
  explicit RawIgram(std::int32_t capacity);
  ~RawIgram() override;
};
