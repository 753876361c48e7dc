#pragma once
#include <cstddef>
#include <cstdint>

namespace nalto {

// Detector and electronics noise of the instrument model's IR channel,
// drawn afresh for every scan, so that no two scans of the emulated
// instrument are alike and an N-scan coadd is sqrt(N) times quieter than
// one scan (the recorded blocks the emulator replays carry none of their
// own on the IR channel).
//
// Per IR sample: white detector noise (the thermal detector's own) and
// white converter noise of the electronics, both Gaussian; per scan: a
// small offset drift of the amplifier. At level 1 the noise is what a
// portable instrument with a thermal detector shows: the 100 % line of a
// single 4 cm-1 scan has an RMS of about 1e-3 absorbance in the middle of
// its range.
//
// Deterministic: the same (seed, scan index, level) gives the same noise
// on every run and every compiler.
class ScanNoise {
 public:
  static constexpr double kDetectorRms = 1400.0;    // counts at level 1
  static constexpr double kElectronicsRms = 300.0;  // counts at level 1
  static constexpr double kOffsetDriftRms = 100.0;  // counts per scan at level 1
  static constexpr double kMaxLevel = 100.0;

  // Adds the noise of scan `scanIndex` to the IR words of a raw block: the
  // words whose position is `irPosition` (0 or 1) in each pair. The 24-bit
  // sample in the upper bits changes (clamped to the converter's range);
  // the low byte with its flag bits stays as it is. Level 0 changes
  // nothing; a level outside 0..kMaxLevel or not a number counts as 0.
  static void AddToBlock(std::int32_t* words, std::size_t count, int irPosition, std::uint64_t seed,
                         std::int64_t scanIndex, double level);
};

}  // namespace nalto
