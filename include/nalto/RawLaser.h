#pragma once
#include <cstdint>

#include <nalto/GenericData.h>
#include <nalto/GuardedBuffer.h>
#include <nalto/NaltoExport.h>

// Raw reference-laser timing values of one scan (int32), unpacked from
// RawHwData. The buffer carries guard words.
class NALTO_API RawLaser : public GenericData {
 public:
  explicit RawLaser(std::int32_t capacity);
  // Traces a damaged guard word.
  ~RawLaser() override;

  std::uint32_t GetType() override;
  const char* GetName() override;
  const char* GetShortName() override;
  std::int32_t GetFormatVersion() override;
  // True when value i equals 6 * i for every value.
  bool CheckTestPattern() override;
  std::int32_t GetElementSize() override;
  std::uint32_t GetCapacity() override;
  std::int32_t ReadText(std::istream& stream) override;
  std::int32_t WriteText(std::ostream& stream) override;
  std::int32_t ReadBinary(std::istream& stream) override;
  std::int32_t WriteBinary(std::ostream& stream) override;
  std::int32_t ReadGrams(std::istream& stream) override;
  std::int32_t WriteGrams(std::ostream& stream) override;

 private:
  nalto::GuardedBuffer<std::int32_t> m_buffer;
};
