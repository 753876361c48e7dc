#pragma once
#include <cstdint>

#include <nalto/BufferData.h>
#include <nalto/NaltoExport.h>
#include <nalto/VelCurveStats.h>

// Mirror velocity curve of one scan (int32 values), made by the
// interferogram creator. The buffer carries guard words. Names, self-test
// check and files: BufferData.h.
class NALTO_API VelCurve : public BufferData<std::int32_t> {
 public:
  explicit VelCurve(std::int32_t capacity);
  ~VelCurve() override;

  // Computes the statistics of the curve (under the data lock) into
  // *stats: the maximum and its first index; the ramp start R, reached by
  // walking back from the maximum while the previous point is not higher;
  // and maximum, minimum, peak-to-peak and mean of the segment 0 .. R.
  // 0; -1 (nothing done) for a null pointer or a failed lock.
  virtual std::int32_t GetStats(VelCurveStats* stats);
};
