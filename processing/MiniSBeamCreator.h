#pragma once
#include <cstdint>

#include "SBeamCreator.h"

namespace nalto {

// Makes the low-resolution single beam used for monitoring (nodes 6 and 11
// of the chain). The same computation as SBeamCreator with the mini
// single beam's resolution and phase points (MKEY_GEN_MINI_RES, default 16;
// MKEY_GEN_MINI_PHASE_PTS, default 128; a default used is written back into
// the scan's MetaVals); its axis limits go to the mini keys.
class MiniSBeamCreator : public SBeamCreator {
 public:
  MiniSBeamCreator();
  ~MiniSBeamCreator() override;

  // Type of the result (MiniSBeam).
  std::uint32_t GetProducedType() override;
  void GetSettings(DLSSettings* settings, MetaVals* meta) override;
  // A MiniSBeam from its pool.
  SBeam* NewResult(std::int32_t points) override;
};

}  // namespace nalto
