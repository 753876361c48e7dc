#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "EmulatorBlocks.h"
#include "ScanNoise.h"

using namespace nalto;

namespace {

using nalto::ScanNoise;

constexpr std::uint64_t kSeed = 77;

// Upper 24 bits of a word as a signed sample.
double Sample(std::int32_t w) { return static_cast<double>(w >> 8); }

std::vector<std::int32_t> NoisyCopy(const std::vector<std::int32_t>& words, std::int64_t scan,
                                    double level = 1.0) {
  std::vector<std::int32_t> out = words;
  ScanNoise::AddToBlock(out.data(), out.size(), 0, kSeed, scan, level);
  return out;
}

// A flat block: IR samples at 1000 counts in the even words, laser words
// odd, each low byte holding a flag pattern that must survive.
std::vector<std::int32_t> FlatBlock(std::size_t n) {
  std::vector<std::int32_t> w(n);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = static_cast<std::int32_t>((static_cast<std::uint32_t>(1000 + (i & 1) * 5000) << 8) |
                                     ((i * 37) & 0xFE) | (i & 1));
  return w;
}

// The noise of N averaged scans falls as sqrt(N): the 100 % line of an
// N-scan coadd, in the interferogram domain, for 1, 4, 16 and 64 scans:
// every scan's noise is its own.
TEST(ScanNoiseTest, AverageOfNScansIsSqrtNQuieter) {
  const std::vector<std::int32_t> flat = FlatBlock(40000);
  const double sigma = std::hypot(ScanNoise::kDetectorRms, ScanNoise::kElectronicsRms);
  for (int n : {1, 4, 16, 64}) {
    std::vector<double> sum(flat.size() / 2, 0.0);
    for (int k = 0; k < n; ++k) {
      const std::vector<std::int32_t> w = NoisyCopy(flat, k);
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += Sample(w[2 * i]) - 1000.0;
    }
    // RMS about the mean (the per-scan offset drift is a constant).
    double mean = 0.0;
    for (double& v : sum) mean += (v /= n);
    mean /= static_cast<double>(sum.size());
    double q = 0.0;
    for (double v : sum) q += (v - mean) * (v - mean);
    const double rms = std::sqrt(q / static_cast<double>(sum.size()));
    EXPECT_NEAR(rms * std::sqrt(static_cast<double>(n)), sigma, 0.03 * sigma) << n << " scans";
  }
}

TEST(ScanNoiseTest, SeededLeavesFlagsAndLaserAloneAndLevelZeroIsExact) {
  const std::vector<std::int32_t> flat = FlatBlock(1001);
  const std::vector<std::int32_t> a = NoisyCopy(flat, 5), b = NoisyCopy(flat, 5), c = NoisyCopy(flat, 6);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  for (std::size_t i = 0; i < flat.size(); ++i) {
    ASSERT_EQ(a[i] & 0xFF, flat[i] & 0xFF) << i;
    if (i & 1) {
      ASSERT_EQ(a[i], flat[i]) << i;
    }
  }
  for (double level : {0.0, -1.0, 1000.0, std::nan("")}) EXPECT_EQ(NoisyCopy(flat, 5, level), flat) << level;
  // The converter's range holds.
  std::vector<std::int32_t> top(2, static_cast<std::int32_t>(0x7FFFFF00u));
  ScanNoise::AddToBlock(top.data(), top.size(), 0, kSeed, 0, 100.0);
  EXPECT_LE(Sample(top[0]), 8388607.0);
  // Real blocks: the IR centerburst stays where it was.
  const auto blk = EmulatorBlocks::Block(0);
  std::vector<std::int32_t> words(blk.begin(), blk.end());
  const std::vector<std::int32_t> noisy = NoisyCopy(words, 3);
  std::size_t at0 = 0, at1 = 0;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    if (Sample(words[i]) < Sample(words[at0])) at0 = i;
    if (Sample(noisy[i]) < Sample(noisy[at1])) at1 = i;
  }
  EXPECT_EQ(at0, at1);
}

}  // namespace
