#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "EmulatorBlocks.h"
#include "InstrumentModel.h"
#include "RealFft.h"
#include "SampleSpectrum.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

constexpr double kPi = 3.14159265358979323846;

using Config = InstrumentModel::Config;

Config Noiseless(Config c) {
  c.noiseLevel = 0.0;
  return c;
}

std::uint8_t Low(std::int32_t w) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(w) & 0xFF); }
std::int32_t Sample(std::int32_t w) { return w >> 8; }

// --- The unpacking rules, written out independently of the model ---------

// One side-channel value from position p (last word index `last`); false
// when the stream ends or, with the valid check, a data word lacks bit 3.
bool ExtractWord(const std::vector<std::int32_t>& w, std::size_t& p, std::size_t last, std::uint32_t& value) {
  std::uint8_t marker = 0;
  if (p < last) {
    do {
      marker = Low(w[p]);
      ++p;
    } while ((marker & 0x8) == 0 && p < last);
  }
  if (p + 4 > last) return false;
  const std::uint8_t b0 = Low(w[p]), b1 = Low(w[p + 1]), b2 = Low(w[p + 2]);
  p += 3;
  value = static_cast<std::uint32_t>((marker & 0xF0) << 8 | (b0 & 0xF0) << 4 | (b1 & 0xF0) | (b2 >> 4));
  return (b0 & b1 & b2 & 0x8) != 0;
}

// The laser crossing table of the timestamp path.
std::vector<std::int32_t> DecodeCrossings(const std::vector<std::int32_t>& w, std::size_t last,
                                          std::int32_t phases, std::int32_t laserOffset) {
  std::vector<std::int32_t> table;
  std::size_t p = 0;
  std::uint32_t a = 0, b = 0;
  if (!ExtractWord(w, p, last, a) || !ExtractWord(w, p, last, b)) return table;
  const std::uint32_t diff = b - a;
  bool half = (diff & 1) != 0;
  table.push_back(static_cast<std::int32_t>(a + (diff >> 1) - static_cast<std::uint32_t>(phases) +
                                            static_cast<std::uint32_t>(laserOffset)));
  std::uint32_t g = 0;
  while (table.size() < w.size() && ExtractWord(w, p, last, g)) {
    std::uint32_t h = g >> 1;
    if (g & 1) {
      if (half) {
        h += 1;
        half = false;
      } else {
        half = true;
      }
    }
    table.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(table.back()) + h));
  }
  return table;
}

std::vector<std::int32_t> Channel(const std::vector<std::int32_t>& w, std::size_t first) {
  std::vector<std::int32_t> s;
  for (std::size_t i = 0; i < w.size() / 2; ++i) s.push_back(Sample(w[first + 2 * i]));
  return s;
}

// Sub-sample extremum position in 1/512 sample.
double Interp(const std::vector<std::int32_t>& y, std::size_t i) {
  const double l = std::fabs(static_cast<double>(y[i]) - y[i - 1]);
  const double r = std::fabs(static_cast<double>(y[i]) - y[i + 1]);
  if (l + r == 0.0) return 0.0;
  const double u = (l - r) / (l + r);
  const double v = u * (l * r / ((l + r) * (l + r)) * 24.9 + 256.0);
  return v >= 0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
}

// Alternating analog extrema of the laser channel in fine units, and
// whether the first one is a maximum.
std::vector<double> LaserExtrema(const std::vector<std::int32_t>& y, std::int32_t phases, bool& firstIsMax) {
  const std::size_t s = y.size();
  auto nextMax = [&](std::size_t a) {
    while (a < s - 1 && y[a] >= y[a + 1]) ++a;
    while (a < s - 1 && y[a] < y[a + 1]) ++a;
    return a;
  };
  auto nextMin = [&](std::size_t a) {
    while (a < s - 1 && y[a + 1] >= y[a]) ++a;
    while (a < s - 1 && y[a + 1] < y[a]) ++a;
    return a;
  };
  std::vector<double> e;
  const std::size_t mx = nextMax(0), mn = nextMin(0);
  firstIsMax = mx < mn;
  std::size_t a = std::min(mx, mn);
  bool lookMax = !firstIsMax;
  while (a > 0 && a < s - 1) {
    e.push_back(Interp(y, a) + static_cast<double>(phases) * a);
    a = lookMax ? nextMax(a) : nextMin(a);
    lookMax = !lookMax;
  }
  return e;
}

// The polyphase resampling filters (rule: windowed sinc, Kaiser beta 5).
struct Resampler {
  std::int32_t phases, taps, centre;
  double cutoff, radius;

  double Evaluate(const std::vector<double>& x, std::int64_t t) const {
    const std::int64_t n = t / phases;
    const double frac = static_cast<double>(t - n * phases) / phases;
    double sum = 0.0;
    for (std::int32_t k = 0; k < taps; ++k) {
      const double tau = k - centre - frac;
      const double arg = cutoff * tau;
      const double sinc = arg == 0.0 ? 1.0 : std::sin(kPi * arg) / (kPi * arg);
      const double r = tau / radius;
      const double w =
          std::fabs(tau) <= radius ? I0(5.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) / I0(5.0) : 0.0;
      sum += cutoff * sinc * w * x[static_cast<std::size_t>(n - centre + k)];
    }
    return sum;
  }
  static double I0(double x) {
    double s = 1.0, t = 1.0;
    for (int k = 1; k < 60; ++k) {
      t *= (x / (2.0 * k)) * (x / (2.0 * k));
      s += t;
    }
    return s;
  }
};

Resampler FilterFor(std::int32_t instrumentType, std::int32_t detectorKind) {
  if (instrumentType != 8) return {512, 64, 31, 1.0 / 8.0, 32.0};
  if (detectorKind == 2) return {480, 86, 42, 15.0 / 128.0, 128.0 / 3.0};
  return {480, 44, 21, 15.0 / 64.0, 64.0 / 3.0};
}

struct Kind {
  const char* name;
  std::int32_t type;
  std::int32_t detector;
};
constexpr Kind kKinds[] = {{"type1", 1, 2}, {"type8-dtgs", 8, 2}, {"type8-mct", 8, 1}};

// --- Block layout ---------------------------------------------------------

TEST(InstrumentModelTest, EmulatorBlocksAreBuiltOnceForAllThreads) {
  // First calls of the process, from several threads at once.
  const std::int32_t* seen[4] = {};
  std::vector<std::vector<std::int32_t>> models(2);
  Config photon = InstrumentModel::DefaultConfig(8, 1);
  photon.sample = BeamSample::Polystyrene;  // a table no other test builds first
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&seen, i] { seen[i] = EmulatorBlocks::Block(i % 2).data(); });
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&models, &photon, i] { models[i] = InstrumentModel(photon).Words(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(seen[1], seen[3]);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], EmulatorBlocks::Block(0).data());
  EXPECT_FALSE(models[0].empty());
  EXPECT_EQ(models[0], models[1]);
  // The tables are the model's output for the published configurations.
  const InstrumentModel model(EmulatorBlocks::BlockConfig(1));
  EXPECT_TRUE(std::equal(model.Words().begin(), model.Words().end(), EmulatorBlocks::Block(1).begin(),
                         EmulatorBlocks::Block(1).end()));
}

TEST(InstrumentModelTest, EmulatorBlocksHaveTheRecordedLayoutAndValueRanges) {
  for (std::int32_t b = 0; b < EmulatorBlocks::kBlockCount; ++b) {
    SCOPED_TRACE(b);
    const std::span<const std::int32_t> span = EmulatorBlocks::Block(b);
    ASSERT_EQ(span.size(), 58515u);
    const std::vector<std::int32_t> w(span.begin(), span.end());
    std::int32_t irMin = INT32_MAX, irMax = INT32_MIN, lasMin = INT32_MAX, lasMax = INT32_MIN;
    std::size_t run = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const std::uint8_t low = Low(w[i]);
      ASSERT_EQ(low & 1u, i & 1u) << i;  // channel bit: laser words odd
      ASSERT_EQ(low & 0x6u, 0u) << i;
      if (low & 0x8) {
        ++run;
      } else {
        ASSERT_EQ(low & 0xF0u, 0u) << i;  // filler words carry nothing
        ASSERT_EQ(run % 4, 0u) << i;      // values come as whole 4-word groups
        run = 0;
      }
      const std::int32_t s = Sample(w[i]);
      if (i % 2 == 0) {
        irMin = std::min(irMin, s);
        irMax = std::max(irMax, s);
      } else {
        lasMin = std::min(lasMin, s);
        lasMax = std::max(lasMax, s);
      }
    }
    EXPECT_EQ(run, 0u);
    // About -6,800,000 .. 4,800,000 (IR) and +-2,050,000 (laser).
    EXPECT_GT(irMin, -7000000);
    EXPECT_LT(irMin, -6500000);
    EXPECT_GT(irMax, 4400000);
    EXPECT_LT(irMax, 5200000);
    EXPECT_GT(lasMin, -2150000);
    EXPECT_LT(lasMin, -1950000);
    EXPECT_GT(lasMax, 1950000);
    EXPECT_LT(lasMax, 2150000);
  }
  EXPECT_TRUE(EmulatorBlocks::Block(2).empty());
  EXPECT_TRUE(EmulatorBlocks::Block(-1).empty());
}

// --- Laser timing ---------------------------------------------------------

TEST(InstrumentModelTest, DecodedCrossingsAreTheTrueCrossings) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const InstrumentModel m(InstrumentModel::DefaultConfig(k.type, k.detector));
    ASSERT_EQ(m.Status(), 0);
    const std::vector<std::int32_t>& w = m.Words();
    const std::int32_t phases = k.type == 8 ? 480 : 512;
    const std::int32_t offset = k.type == 8 ? 2963 : 4923;
    EXPECT_EQ(m.Phases(), phases);
    EXPECT_EQ(m.LaserOffset(), offset);

    // Whether the last word index is taken as N - 1 or N, the stream
    // decodes to exactly the crossings the model made.
    const std::vector<std::int32_t> decoded = DecodeCrossings(w, w.size() - 1, phases, offset);
    EXPECT_EQ(decoded, DecodeCrossings(w, w.size(), phases, offset));
    ASSERT_EQ(decoded.size(), m.CrossingPositions().size());
    EXPECT_EQ(decoded, m.CrossingPositions());
    const std::vector<double>& times = m.CrossingTimes();
    ASSERT_EQ(times.size(), decoded.size());
    // The decoded positions are the true times truncated to fine units,
    // and they span the whole block (two per fringe).
    for (std::size_t j = 0; j < times.size(); ++j)
      ASSERT_EQ(decoded[j], static_cast<std::int32_t>(std::floor(times[j] * phases))) << j;
    const double samples = static_cast<double>(w.size() / 2);
    EXPECT_LT(times.front(), 40.0);
    EXPECT_GT(times.back(), samples - 60.0);
    EXPECT_GT(static_cast<double>(times.size()), 0.95 * samples / (0.5 * m.GetConfig().samplesPerFringe));
    // The block ends in the turnaround: the mirror slows to a fraction
    // of its speed.
    const std::size_t n = decoded.size();
    EXPECT_GT(decoded[n - 1] - decoded[n - 3], 3 * (decoded[1002] - decoded[1000]));
  }
}

TEST(InstrumentModelTest, AnalogLaserExtremaFallOnTheCrossings) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const InstrumentModel m(InstrumentModel::DefaultConfig(k.type, k.detector));
    const std::vector<std::int32_t> laser = Channel(m.Words(), 1);
    bool firstIsMax = false;
    const std::vector<double> extrema = LaserExtrema(laser, m.Phases(), firstIsMax);
    const std::vector<std::int32_t>& c = m.CrossingPositions();
    ASSERT_GE(extrema.size(), 10u);
    // The direction rule finds crossing 0 at one of the first ten extrema.
    bool near = false;
    for (std::size_t i = 0; i < 10; ++i) near = near || std::fabs(c[0] - extrema[i]) < 500.0;
    EXPECT_TRUE(near);
    // While the mirror runs at speed every crossing is an extremum, with
    // maxima and minima alternating as the crossings do.
    const double limit = (m.Words().size() / 2 - 1200.0) * m.Phases();
    std::size_t e = 0, checked = 0;
    while (e < extrema.size() && extrema[e] + 500.0 < c[0]) ++e;
    for (std::size_t j = 0; j < c.size() && c[j] < limit; ++j, ++e, ++checked) {
      ASSERT_LT(e, extrema.size());
      ASSERT_LT(std::fabs(c[j] - extrema[e]), 0.05 * m.Phases()) << j;
    }
    EXPECT_GT(checked, 4000u);
  }
}

// --- IR channel against the optics ------------------------------------------

TEST(InstrumentModelTest, IrResampledAtTheCrossingsIsTheIdealInterferogram) {
  // Pass-band error allowed per instrument kind: the whole band lies in
  // the pass band of the 480-phase filters; the 512-phase filter loses a
  // few percent of the little power near 3900 cm^-1.
  const double tolerance[] = {1.5e-3, 1e-3, 1e-3};
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    const Kind& k = kKinds[i];
    SCOPED_TRACE(k.name);
    const InstrumentModel m(Noiseless(InstrumentModel::DefaultConfig(k.type, k.detector)));
    std::vector<double> ir;
    for (std::int32_t s : Channel(m.Words(), 0)) ir.push_back(s);
    const Resampler f = FilterFor(k.type, k.detector);
    const double peak = m.DcLevel() - m.IdealSignal(0.0);
    double worst = 0.0;
    std::size_t checked = 0;
    for (std::int32_t c : m.CrossingPositions()) {
      const std::int64_t n = c / f.phases;
      if (n < 64 || n + 64 >= static_cast<std::int64_t>(ir.size())) continue;
      const double want = m.IdealSignal(m.OpdAtTime(static_cast<double>(c) / f.phases));
      worst = std::max(worst, std::fabs(f.Evaluate(ir, c) - want));
      ++checked;
    }
    EXPECT_GT(checked, 4000u);
    EXPECT_LT(worst, tolerance[i] * peak);
  }
}

// Magnitude spectrum of the ideal interferogram, double-sided over
// |x| < 4096 crossing intervals, triangular apodization, zero-filled 4x.
struct Spectrum {
  double step;  // cm^-1 per point
  std::vector<double> magnitude;
};

Spectrum IdealSpectrum(const InstrumentModel& m) {
  const std::size_t half = 4096, size = 4 * 2 * half;
  const double dx = 0.5 / m.GetConfig().laserWavenumber;
  std::vector<double> x(size, 0.0);
  for (std::size_t k = 0; k < 2 * half; ++k) {
    const double pos = static_cast<double>(k) - static_cast<double>(half);
    const double weight = 1.0 - std::fabs(pos) / half;
    x[(k + size - half) % size] = weight * (m.DcLevel() - m.IdealSignal(pos * dx));
  }
  RealFft fft(static_cast<std::int32_t>(size));
  EXPECT_TRUE(fft.Forward(x.data(), static_cast<std::int32_t>(size)));
  Spectrum s{1.0 / (static_cast<double>(size) * dx), {std::fabs(x[0])}};
  for (std::size_t j = 1; j < size / 2; ++j) s.magnitude.push_back(std::hypot(x[2 * j], x[2 * j + 1]));
  return s;
}

TEST(InstrumentModelTest, SpectrumHasPowerOnlyInTheSourceBand) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const Spectrum s =
        IdealSpectrum(InstrumentModel(Noiseless(InstrumentModel::DefaultConfig(k.type, k.detector))));
    const double top = *std::max_element(s.magnitude.begin(), s.magnitude.end());
    double inside = 0.0, outside = 0.0, beyond = 0.0;
    for (std::size_t j = 0; j < s.magnitude.size(); ++j) {
      const double nu = j * s.step;
      const double v = s.magnitude[j];
      (nu > 500.0 && nu < 3900.0 ? inside : outside) += v;
      if (nu < 480.0 || nu > 3920.0) beyond = std::max(beyond, v);
    }
    // Next to nothing outside 500..3900 cm^-1, and beyond the band edges
    // only the leakage of the apodized line shape.
    EXPECT_LT(outside, 1e-3 * inside);
    EXPECT_LT(beyond, 1e-3 * top);
  }
}

TEST(InstrumentModelTest, PolystyreneBandsSitAtTheCertifiedPositions) {
  Config c = Noiseless(InstrumentModel::DefaultConfig(1, 2));
  const Spectrum bg = IdealSpectrum(InstrumentModel(c));
  c.sample = BeamSample::Polystyrene;
  const Spectrum ps = IdealSpectrum(InstrumentModel(c));
  std::vector<double> a(bg.magnitude.size());
  for (std::size_t j = 0; j < a.size(); ++j)
    a[j] = bg.magnitude[j] > 0.0 ? -std::log10(ps.magnitude[j] / bg.magnitude[j]) : 0.0;
  for (double certified : SampleSpectrum::CertifiedPolystyreneBands()) {
    SCOPED_TRACE(certified);
    // Largest absorbance within 4 cm^-1, refined by a parabola.
    const std::size_t lo = static_cast<std::size_t>((certified - 4.0) / bg.step);
    const std::size_t hi = static_cast<std::size_t>((certified + 4.0) / bg.step);
    std::size_t best = lo;
    for (std::size_t j = lo; j <= hi; ++j)
      if (a[j] > a[best]) best = j;
    ASSERT_GT(best, lo);
    ASSERT_LT(best, hi);  // a true maximum, not the window's edge
    const double y0 = a[best - 1], y1 = a[best], y2 = a[best + 1];
    const double found = (best + 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2)) * bg.step;
    EXPECT_NEAR(found, certified, 0.3);
    EXPECT_GT(y1, 0.05);
  }
}

// --- Scans, seeds, configuration ----------------------------------------------

TEST(InstrumentModelTest, SameConfigurationGivesTheSameBlock) {
  Config c = InstrumentModel::DefaultConfig(1, 2);
  c.seed = 77;
  const InstrumentModel a(c), b(c);
  EXPECT_EQ(a.Words(), b.Words());
  c.seed = 78;
  const InstrumentModel other(c);
  EXPECT_NE(a.Words(), other.Words());
  EXPECT_EQ(a.Words().size(), other.Words().size());
}

TEST(InstrumentModelTest, TwoScansDifferByNoiseAndMirrorOffset) {
  Config c = InstrumentModel::DefaultConfig(1, 2);
  // Without noise the scan index changes nothing; the offset moves ZPD.
  Config quiet0 = Noiseless(c), quiet1 = Noiseless(c);
  quiet1.scanIndex = 1;
  EXPECT_EQ(InstrumentModel(quiet0).Words(), InstrumentModel(quiet1).Words());

  // The emulator's two scans: the offset delays ZPD by offset / speed
  // (exactly without noise; the mirror jitter adds about a sample).
  const Config e0 = EmulatorBlocks::BlockConfig(0), e1 = EmulatorBlocks::BlockConfig(1);
  const double speed = 1.0 / (e0.laserWavenumber * e0.samplesPerFringe);  // OPD per sample
  const double shift = (e1.mirrorOffsetUm - e0.mirrorOffsetUm) * 1e-4 / speed;
  EXPECT_GT(shift, 5.0);
  EXPECT_NEAR(InstrumentModel(Noiseless(e1)).ZpdTime() - InstrumentModel(Noiseless(e0)).ZpdTime(), shift,
              0.005 * shift);
  const InstrumentModel s0(e0), s1(e1);
  EXPECT_NEAR(s1.ZpdTime() - s0.ZpdTime(), shift, 3.0);
  // The centerburst of the IR channel moves with it.
  const std::vector<std::int32_t> ir0 = Channel(s0.Words(), 0), ir1 = Channel(s1.Words(), 0);
  const auto cb0 = std::min_element(ir0.begin(), ir0.end()) - ir0.begin();
  const auto cb1 = std::min_element(ir1.begin(), ir1.end()) - ir1.begin();
  EXPECT_NEAR(static_cast<double>(cb1 - cb0), s1.ZpdTime() - s0.ZpdTime(), 1.5);

  // Same offset, other scan index: only noise tells them apart; far from
  // the centerburst the IR difference is two detectors' worth of noise
  // (the emulator's blocks leave the detector noise out: it draws its own).
  Config d0 = e0;
  d0.detectorNoise = true;
  Config n1 = d0;
  n1.scanIndex = 1;
  const std::vector<std::int32_t> other = Channel(InstrumentModel(n1).Words(), 0);
  const std::vector<std::int32_t> ir0d = Channel(InstrumentModel(d0).Words(), 0);
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 15000; i < 25000; ++i, ++count)
    sum += std::pow(static_cast<double>(other[i]) - ir0d[i], 2);
  const double rms = std::sqrt(sum / count);
  EXPECT_GT(rms, 100.0);
  EXPECT_LT(rms, 400.0);
}

TEST(InstrumentModelTest, RefusedConfigurationsGiveNoBlock) {
  const Config base = InstrumentModel::DefaultConfig(1, 2);
  std::vector<Config> bad(8, base);
  bad[0].noiseLevel = std::numeric_limits<double>::quiet_NaN();
  bad[1].noiseLevel = -1.0;
  bad[2].samplesPerFringe = 2.0;
  bad[3].wordCount = 100;
  bad[4].laserWavenumber = 0.0;
  bad[5].sample = static_cast<BeamSample>(7);
  bad[6].mirrorOffsetUm = std::numeric_limits<double>::infinity();
  bad[7].wordCount = 1000000;  // valid count, but the scan runs off the table
  bad[7].samplesPerFringe = 6.0;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    TraceCapture trace;
    const InstrumentModel m(bad[i]);
    EXPECT_EQ(m.Status(), -1);
    EXPECT_TRUE(m.Words().empty());
    EXPECT_TRUE(m.CrossingPositions().empty());
    EXPECT_EQ(trace.CountContaining("Error: InstrumentModel: "), 1);
  }
}

}  // namespace
