#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace nalto {

// Raw words of small synthetic scans for the tests of the interferogram
// creator and of the side-channel decoders.
//
// Layout: IR sample i in word 2i, laser sample i in word 2i + 1 (channel
// positions first 1, second 0), each shifted left by 8. The side channel
// carries `values` in order, value k in the low bytes of words
// firstValueWord + 4k .. + 3 (nibble in bits 7..4, bit 3 set); a value listed
// in `invalid` lacks the valid bit in its three data words. Every other low
// byte is 0.
struct IgcScan {
  std::vector<std::int32_t> ir;
  std::vector<std::int32_t> laser;
  std::vector<std::uint32_t> values;
  std::vector<std::size_t> invalid;
  std::size_t firstValueWord = 0;
  std::size_t wordCount = 0;  // 0: two words per sample

  std::vector<std::int32_t> Words() const {
    const std::size_t n = wordCount ? wordCount : 2 * ir.size();
    std::vector<std::int32_t> w(n, 0);
    for (std::size_t i = 0; i < ir.size() && 2 * i < n; ++i)
      w[2 * i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(ir[i]) << 8);
    for (std::size_t i = 0; i < laser.size() && 2 * i + 1 < n; ++i)
      w[2 * i + 1] = static_cast<std::int32_t>(static_cast<std::uint32_t>(laser[i]) << 8);
    for (std::size_t k = 0; k < values.size(); ++k) {
      bool bad = false;
      for (std::size_t b : invalid) bad = bad || b == k;
      for (std::size_t q = 0; q < 4; ++q) {
        const std::size_t at = firstValueWord + 4 * k + q;
        if (at >= n) break;
        const std::uint32_t nibble = (values[k] >> (12 - 4 * q)) & 0xFu;
        const std::uint32_t valid = (q == 0 || !bad) ? 0x8u : 0u;
        w[at] = static_cast<std::int32_t>((static_cast<std::uint32_t>(w[at]) & ~0xFFu) | nibble << 4 | valid);
      }
    }
    return w;
  }
};

// Words that carry only the side-channel values, four words each, and
// `extra` words after them; every sample of both channels is `sample`.
inline std::vector<std::int32_t> IgcStreamWords(const std::vector<std::uint32_t>& values,
                                                std::size_t extra = 8, std::int32_t sample = 0) {
  IgcScan s;
  s.values = values;
  s.wordCount = 4 * values.size() + extra;
  s.ir.assign((s.wordCount + 1) / 2, sample);
  s.laser.assign(s.wordCount / 2, sample);
  return s.Words();
}

// Side-channel values that decode to the crossing positions c (fine units,
// ascending, c[0] >= laserOffset - phases): A, B = A, then the intervals in
// half units.
inline std::vector<std::uint32_t> IgcStreamFor(const std::vector<std::int32_t>& c, std::int32_t phases,
                                               std::int32_t laserOffset) {
  std::vector<std::uint32_t> v;
  if (c.empty()) return v;
  const std::uint32_t a = static_cast<std::uint32_t>(c[0] + phases - laserOffset);
  v.push_back(a);
  v.push_back(a);
  for (std::size_t j = 1; j < c.size(); ++j) v.push_back(static_cast<std::uint32_t>(2 * (c[j] - c[j - 1])));
  return v;
}

// A scan of `samples` samples per channel: laser crossings every
// samplesPerCrossing samples from sample 10.25 on (as many as the side
// channel holds, up to lastCrossing), an analog laser cos() whose maxima and
// minima fall on the crossings (laserShift samples later), and an IR
// centerburst (a negative-going damped cosine on a DC level) centred at
// sample cbSample.
struct IgcScanShape {
  std::int32_t samples = 1600;
  std::int32_t phases = 512;
  std::int32_t laserOffset = 4923;
  double samplesPerCrossing = 6.0;
  double cbSample = 700.3;
  double irAmplitude = 3.0e6;
  double irDc = 50000.0;
  double laserAmplitude = 2.0e6;
  double firstCrossing = 10.25;
  double laserShift = 0.0;    // analog laser delayed against the crossings, samples
  double lastCrossing = 1e9;  // no crossings after this sample
};

inline IgcScan IgcMakeScan(const IgcScanShape& s, std::vector<std::int32_t>* crossings = nullptr) {
  constexpr double kPi = 3.14159265358979323846;
  IgcScan scan;
  scan.ir.resize(static_cast<std::size_t>(s.samples));
  scan.laser.resize(static_cast<std::size_t>(s.samples));
  for (std::int32_t i = 0; i < s.samples; ++i) {
    const double t = i;
    const double u = (t - s.cbSample) / 9.0;
    scan.ir[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(
        std::lround(s.irDc - s.irAmplitude * std::exp(-u * u) * std::cos(2 * kPi * (t - s.cbSample) / 17.0)));
    scan.laser[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(std::lround(
        s.laserAmplitude * std::cos(kPi * (t - s.firstCrossing - s.laserShift) / s.samplesPerCrossing)));
  }
  // Values take four words each; keep six words clear at the end.
  const std::size_t words = 2 * static_cast<std::size_t>(s.samples);
  const std::size_t maxValues = words >= 6 ? (words - 6) / 4 : 0;
  std::vector<std::int32_t> c;
  for (double t = s.firstCrossing; t < s.samples - 1 && t <= s.lastCrossing && c.size() + 1 < maxValues;
       t += s.samplesPerCrossing)
    c.push_back(static_cast<std::int32_t>(std::floor(t * s.phases)));
  scan.values = IgcStreamFor(c, s.phases, s.laserOffset);
  if (crossings) *crossings = c;
  return scan;
}

}  // namespace nalto
