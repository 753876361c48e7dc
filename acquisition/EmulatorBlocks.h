#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "InstrumentModel.h"

namespace nalto {

// The two raw hardware blocks the emulated instrument replays in turn: two
// background scans of the instrument model (instrument type 1, thermal
// detector, 58515 words each) that differ by their mirror jitter and laser
// noise and by a 1.9 um mirror offset. They carry no IR detector noise: the
// emulator draws that afresh for every scan (ScanNoise). They are generated on first use, once per process;
// the first call from any thread builds them and every caller gets the same read-only words.
class EmulatorBlocks {
 public:
  static constexpr std::int32_t kBlockCount = 2;
  static constexpr std::size_t kWordCount = 58515;

  // Words of block 0 or 1; an empty span for any other index.
  static std::span<const std::int32_t> Block(std::int32_t index);
  // The model configuration each block is generated from.
  static InstrumentModel::Config BlockConfig(std::int32_t index);
};

}  // namespace nalto
