#pragma once
#include <cstdint>

#include <nalto/GenericData.h>
#include <nalto/GuardedBuffer.h>
#include <nalto/NaltoExport.h>
#include <nalto/VelCurveStats.h>

// Mirror velocity curve of one scan (int32 values), made by the
// interferogram creator. The buffer carries guard words.
class NALTO_API VelCurve : public GenericData {
 public:
  explicit VelCurve(std::int32_t capacity);
  // Traces a damaged guard word.
  ~VelCurve() override;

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

  // Computes the statistics of the curve (under the data lock) into
  // *stats: the maximum and its first index; the ramp start R, reached by
  // walking back from the maximum while the previous point is not higher;
  // and maximum, minimum, peak-to-peak and mean of the segment 0 .. R.
  // 0; -1 (nothing done) for a null pointer or a failed lock.
  virtual std::int32_t GetStats(VelCurveStats* stats);

 private:
  nalto::GuardedBuffer<std::int32_t> m_buffer;
};
