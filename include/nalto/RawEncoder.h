#pragma once
#include <atomic>
#include <cstdint>

#include <nalto/BufferData.h>
#include <nalto/NaltoExport.h>

// Raw encoder values of one scan (int32), unpacked by the encoder filter,
// with the block's first encoder reading (start count). The buffer carries
// guard words. Allocated only from its own pool (RawEncoderAllocator).
// Names, self-test check and files: BufferData.h.
class NALTO_API RawEncoder : public BufferData<std::int32_t> {
 public:
  explicit RawEncoder(std::int32_t capacity);
  ~RawEncoder() override;

  virtual std::int32_t GetStartCount();
  virtual void SetStartCount(std::int32_t startCount);

 private:
  std::atomic<std::int32_t> m_nStartCount{0};
};
