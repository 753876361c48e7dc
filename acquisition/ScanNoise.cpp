/*
 * Adds repeatable Gaussian noise to one channel of a block of interleaved raw words. Each call
 * builds its own generator from seed and scan index, so nothing carries over between calls and
 * scans can be processed in any order.
 */
#include "ScanNoise.h"

#include <algorithm>
#include <cmath>

#include "NormalDeviates.h"

namespace nalto {

namespace {

constexpr double kAdcMax = 8388607.0;
constexpr double kAdcMin = -8388608.0;

// splitmix64 stream: small, fast and the same everywhere.
class Stream : public NormalDeviates<Stream> {
 public:
  // Each scan's stream starts from a hash of (seed, index), so that the
  // streams of neighbouring scans share no stretch of values.
  Stream(std::uint64_t seed, std::int64_t index) {
    std::uint64_t x = seed;
    // Mix also advances its argument. The index goes in between two rounds, so neighbouring
    // indices end in widely different states.
    m_state = Mix(x) ^ static_cast<std::uint64_t>(index);
    x = m_state;
    m_state = Mix(x);
  }
  std::uint64_t Next() { return Mix(m_state); }

 private:
  static std::uint64_t Mix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t m_state = 0;
};

}  // namespace

void ScanNoise::AddToBlock(std::int32_t* words, std::size_t count, int irPosition, std::uint64_t seed,
                           std::int64_t scanIndex, double level) {
  if (!words || !(level > 0.0) || level > kMaxLevel) return;
  Stream rnd(seed, scanIndex);
  // Drawn once, before the loop; moving this draw would change every later value for the same
  // seed.
  const double offset = kOffsetDriftRms * level * rnd.Gauss();
  // Independent Gaussians add in squares, so one draw per sample serves both sources: sqrt(1400² +
  // 300²) is about 1432 counts at level 1.
  const double white = level * std::sqrt(kDetectorRms * kDetectorRms + kElectronicsRms * kElectronicsRms);
  for (std::size_t w = static_cast<std::size_t>(irPosition & 1); w < count; w += 2) {
    const std::uint32_t u = static_cast<std::uint32_t>(words[w]);
    // The signed shift keeps the sign: 0xFFFFFF05 gives sample -1, with 0x05 left as the low byte.
    const double sample = static_cast<double>(static_cast<std::int32_t>(u) >> 8);
    const double v = std::clamp(std::nearbyint(sample + offset + white * rnd.Gauss()), kAdcMin, kAdcMax);
    const std::uint32_t s = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    words[w] = static_cast<std::int32_t>((s << 8) | (u & 0xFFu));
  }
}

}  // namespace nalto
