#pragma once
#include <cstdint>
#include <memory>

#include <nalto/GenericData.h>
#include <nalto/NaltoExport.h>

// Raw IR detector samples of one scan (int32), unpacked from RawHwData.
class NALTO_API RawIgram : public GenericData {
 public:
  explicit RawIgram(std::int32_t capacity);
  ~RawIgram() override;

  std::uint32_t GetType() override;
  const char* GetName() override;
  const char* GetShortName() override;
  std::int32_t GetFormatVersion() override;
  // True when sample i equals 3 * i for every sample.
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
  const std::uint32_t m_nCapacity;
  const std::unique_ptr<std::int32_t[]> m_pBuffer;
};
