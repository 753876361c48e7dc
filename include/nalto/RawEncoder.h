#pragma once
#include <atomic>
#include <cstdint>

#include <nalto/GenericData.h>
#include <nalto/GuardedBuffer.h>
#include <nalto/NaltoExport.h>

// Raw encoder values of one scan (int32), unpacked by the encoder filter,
// with the block's first encoder reading (start count). The buffer carries
// guard words. Allocated only from its own pool (RawEncoderAllocator).
class NALTO_API RawEncoder : public GenericData {
 public:
  explicit RawEncoder(std::int32_t capacity);
  // Traces a damaged guard word.
  ~RawEncoder() override;

  std::uint32_t GetType() override;
  const char* GetName() override;
  const char* GetShortName() override;
  std::int32_t GetFormatVersion() override;
  bool CheckTestPattern() override;  // always true
  std::int32_t GetElementSize() override;
  std::uint32_t GetCapacity() override;
  std::int32_t ReadText(std::istream& stream) override;
  std::int32_t WriteText(std::ostream& stream) override;
  std::int32_t ReadBinary(std::istream& stream) override;
  std::int32_t WriteBinary(std::ostream& stream) override;
  std::int32_t ReadGrams(std::istream& stream) override;
  std::int32_t WriteGrams(std::ostream& stream) override;

  virtual std::int32_t GetStartCount();
  virtual void SetStartCount(std::int32_t startCount);

 private:
  nalto::GuardedBuffer<std::int32_t> m_buffer;
  std::atomic<std::int32_t> m_nStartCount{0};
};
