#pragma once
#include <cstdint>

#include <nalto/NaltoExport.h>
#include <nalto/SBeam.h>

// A low-resolution single beam made for monitoring: an SBeam of its own
// type and pool (names and self-test check: BufferData.h).
class NALTO_API MiniSBeam : public SBeam {
 public:
  explicit MiniSBeam(std::int32_t capacity);
  ~MiniSBeam() override;
};
