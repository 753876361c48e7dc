/*
 * Generates the empty-beam recordings from the instrument model and hands out views of them.
 * BlockConfig fixes everything that shapes a block, so other recordings can start from the same
 * configuration and change only what they need.
 */
#include "EmulatorBlocks.h"

#include <array>
#include <vector>

namespace nalto {

namespace {

constexpr std::uint64_t kEmulatorSeed = 0x454D554C41544F52ull;
constexpr double kSecondBlockOffsetUm = 1.9;

}  // namespace

InstrumentModel::Config EmulatorBlocks::BlockConfig(std::int32_t index) {
  InstrumentModel::Config c = InstrumentModel::DefaultConfig(1, 2);
  c.seed = kEmulatorSeed;
  c.scanIndex = index;
  c.sample = BeamSample::None;
  c.noiseLevel = 1.0;
  // The emulator adds fresh detector noise to every scan it delivers.
  c.detectorNoise = false;
  // Block 0 has no offset; block 1 is shifted by 1.9 um.
  c.mirrorOffsetUm = index == 1 ? kSecondBlockOffsetUm : 0.0;
  c.wordCount = static_cast<std::int32_t>(kWordCount);
  return c;
}

std::span<const std::int32_t> EmulatorBlocks::Block(std::int32_t index) {
  static const std::array<std::vector<std::int32_t>, kBlockCount> blocks = [] {
    std::array<std::vector<std::int32_t>, kBlockCount> b;
    for (std::int32_t i = 0; i < kBlockCount; ++i) {
      const InstrumentModel model(BlockConfig(i));
      b[static_cast<std::size_t>(i)] = model.Words();
    }
    return b;
  }();
  // Tested after the static above, so even a call with a bad index builds the recordings.
  if (index < 0 || index >= kBlockCount) return {};
  return std::span<const std::int32_t>(blocks[static_cast<std::size_t>(index)]);
}

}  // namespace nalto
