/*
 * Tests the engine that turns an interferogram into a single-beam spectrum, mostly with synthetic
 * data whose spectrum is known in advance. Helpers build sums of cosines or a unit spike around a
 * chosen center; the fixture's Run hands settings and data to an engine, checks the returned code
 * against the count and fetches the result. The tests go from buffer sizes and the cut range
 * through spectra, offset, windows and caches to refused input and growing buffers. Settings must
 * be in place before a computation, and its result is read back before the next one replaces it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "SBeamEngine.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

constexpr double kLaser = 7630.0;  // laser wavenumber: two points per fringe

// The settings both single-beam filters start from.
DLSSettings FilterDefaults() {
  // Size is the number of bytes DLSSetSettings takes over, 36 at most; a smaller value leaves the
  // later fields of the engine as they were.
  DLSSettings s;
  s.Size = 36;
  s.Apod = APOD_TRIANGULAR;
  s.ZeroFill = 0;
  s.PhaseType = 1;
  s.PhasePts = 512;
  s.PhaseApod = APOD_TRIANGULAR;
  s.OffsetCorr = 0;
  // Resolution 4 cuts 16384 / 4 = 4096 points from the centerburst on; with the 512 phase points
  // before it, n = 4608. The tests that expect 4096 result points rely on this value.
  s.Resolution = 4;
  s.Reserved = 0;
  s.SingleSided = 1;
  return s;
}

struct Line {
  double wavenumber;
  double amplitude;
  // Radians, added to the common phase of Cosines, so that one line can be shifted while the
  // others stay as they are.
  double phase = 0.0;
};

// Interferogram of cosine lines, all in phase (plus `phase`) at h0; with an
// envelope width the lines decay as exp(-((i - h0)/width)^2), which keeps
// the centerburst the clear maximum.
std::vector<double> Cosines(std::int32_t n, std::int32_t h0, const std::vector<Line>& lines,
                            double phase = 0.0, double envelope = 0.0) {
  std::vector<double> x(static_cast<std::size_t>(n), 0.0);
  for (std::int32_t i = 0; i < n; ++i) {
    for (const Line& l : lines) {
      // At i = h0 the angle is the phases alone, so lines without phase add up to the sum of their
      // amplitudes there. A line at kLaser / 2 advances by pi / 2 per point, which is a period of
      // four points.
      x[i] += l.amplitude * std::cos(std::numbers::pi * l.wavenumber * (i - h0) / kLaser + phase + l.phase);
    }
    // An envelope of 0 means none, and the test also keeps the division away from zero. The factor
    // is 1 at h0 and 1/e at a distance of `envelope` points.
    if (envelope > 0.0) x[i] *= std::exp(-std::pow((i - h0) / envelope, 2));
  }
  return x;
}

std::vector<double> Spike(std::int32_t n, std::int32_t at) {
  std::vector<double> x(static_cast<std::size_t>(n), 0.0);
  x[at] = 1.0;
  return x;
}

// The first of equal magnitudes wins, the same rule the engine's search follows. Tests assert with
// it that the data really peak at h0, because the engine places its cut around the largest
// absolute value and the expected numbers hold for that center only.
std::int32_t ArgMaxAbs(const std::vector<double>& x) {
  return static_cast<std::int32_t>(
      std::max_element(x.begin(), x.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); }) -
      x.begin());
}

class SBeamEngineTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. The arguments correspond to 2 x 16384 + 3
  // x 1024 = 35840 work points, 8192 x 4 = 32768 result points and a limit of 1024 phase points,
  // the sizes that the limit tests below count on.
  void SetUp() override { ASSERT_EQ(engine.DLSCompute_Init(2, 1024, 2), 0); }

  // Runs the engine; returns the result (empty on failure) and the code.
  std::vector<double> Run(const DLSSettings& s, const std::vector<double>& x, std::int32_t* code = nullptr,
                          SBeamEngine* eng = nullptr) {
    SBeamEngine& e = eng ? *eng : engine;
    // Settings persist in the engine, so they are set again for each run; otherwise one run would
    // compute with what the last one left.
    e.DLSSetSettings(&s);
    // The engine reports no such count, so a 0 after a failure shows that the engine wrote the
    // variable and did not just leave it alone.
    std::int32_t count = -99;
    const std::int32_t rc = e.DLSCompute(x.data(), static_cast<std::int32_t>(x.size()), &count);
    if (code) *code = rc;
    if (rc <= 0) {
      // EXPECT and not ASSERT: gtest's fatal assertions need a function returning void, and this
      // one returns the result.
      EXPECT_EQ(count, 0);
      return {};
    }
    EXPECT_EQ(count, rc);
    std::vector<double> out(static_cast<std::size_t>(rc));
    EXPECT_EQ(e.DLSGetResult(out.data(), rc), rc);
    return out;
  }

  SBeamEngine engine;
};

bool AllFinite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double d) { return std::isfinite(d); });
}

// ---------------------------------------------------------------------------
// Sizes

TEST_F(SBeamEngineTest, InitSizesTheBuffersFromItsArguments) {
  SBeamEngine fresh;
  TraceCapture trace;
  // The sum is 408576 doubles of 8 bytes, or 3268608 B. A change to the size of one buffer changes
  // this number, and the text below has to follow.
  ASSERT_EQ(fresh.DLSCompute_Init(2, 1024, 2), 0);
  // R 32768 + 2 x 2048 phase + 2 x W 35840 + FFT 131072 + caches 2048 and
  // 35840 + two calculators of 65536 doubles.
  EXPECT_TRUE(trace.Has("DLSCompute_Init(): Allocated 3268608 B (3.12 MB)\n")) << trace.Text();
  fresh.DLSCompute_End();
  EXPECT_TRUE(trace.Has("DLSCompute_End(): finished\n"));
  EXPECT_EQ(fresh.DLSGetResult(nullptr, 0), -1) << "no result buffer after the end";

  // Each row puts one argument out of range: a zero first argument, zero phase points, a negative
  // zero fill and one that is too large. The engine was ended above, so a refused call must leave
  // it uninitialised.
  for (auto bad : {std::vector<int>{0, 1024, 2}, {2, 0, 2}, {2, 1024, -1}, {2, 1024, 40}}) {
    EXPECT_EQ(fresh.DLSCompute_Init(bad[0], bad[1], bad[2]), -1);
    EXPECT_FALSE(fresh.IsInitialised());
  }
}

struct GeometryCase {
  std::int32_t resolution, phasePts, zeroFill;
  std::int16_t singleSided;
  std::int32_t points;
};

// The result has half as many points as the transform. For the mini single beam n = 128 + 16384 /
// 16 = 1152, the transform takes G = 2048 points and 1024 come out.
TEST_F(SBeamEngineTest, PointCountFollowsResolutionPhasePointsAndZeroFill) {
  const GeometryCase cases[] = {
      {4, 512, 0, 1, 4096},    // n = 4608, G = 8192
      {4, 512, 1, 1, 8192},    // zero fill doubles G
      {4, 512, 2, 1, 16384},   //
      {4, 512, 0, 0, 4096},    // double-sided: n = 8192 = G
      {16, 128, 0, 1, 1024},   // the mini single beam
      {1, 512, 0, 1, 16384},   //
      {1, 1024, 1, 1, 32768},  // the largest transform, 65536
      {2, 512, 0, 0, 8192},
  };
  // With the center at 9000, the resolution 1 cases want 16384 points after it although the data
  // end at 20000. The point count comes from the settings and must not shrink with the data.
  const std::vector<double> x = Cosines(20000, 9000, {{1517.0, 1.0}});
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "res " << c.resolution << " phase " << c.phasePts << " zf "
                                      << c.zeroFill << " single " << c.singleSided);
    DLSSettings s = FilterDefaults();
    s.Resolution = c.resolution;
    s.PhasePts = c.phasePts;
    s.ZeroFill = c.zeroFill;
    s.SingleSided = c.singleSided;
    std::int32_t rc = 0;
    const std::vector<double> out = Run(s, x, &rc);
    EXPECT_EQ(rc, c.points);
    // A null destination with length 0 asks for the number of points without copying any.
    EXPECT_EQ(engine.DLSGetResult(nullptr, 0), c.points);
    EXPECT_TRUE(AllFinite(out));
  }
}

TEST_F(SBeamEngineTest, CutRangeRunsFromPhasePointsBeforeToResolutionPointsAfterTheCenter) {
  // Single-sided, resolution 4, 512 phase points: x[h-512 .. h+4095].
  const std::int32_t h0 = 1000;
  const std::vector<double> base = Cosines(6000, h0, {{1103.0, 1.0}, {2311.0, 0.6}});
  ASSERT_EQ(ArgMaxAbs(base), h0);
  DLSSettings s = FilterDefaults();
  // Both windows must be flat for the edges to show. A triangular window weighs the last point of
  // the cut with 0, and likewise the first point of the phase interferogram. The Mertz ramp starts
  // at 0 as well, so x[h-512] can reach the result through the phase interferogram alone.
  s.Apod = APOD_BOXCAR;
  s.PhaseApod = APOD_BOXCAR;
  const std::vector<double> ref = Run(s, base);
  ASSERT_EQ(ref.size(), 4096u);
  const struct {
    std::int32_t at;
    bool inside;
  } probes[] = {{h0 - 513, false}, {h0 - 512, true}, {h0 + 4095, true}, {h0 + 4096, false}};
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.at - h0);
    std::vector<double> x = base;
    // 0.01 is small against the peak of 1.6, so the centerburst stays at h0 and the cut does not
    // move with the probe.
    x[probe.at] += 0.01;
    const std::vector<double> out = Run(s, x);
    ASSERT_EQ(out.size(), ref.size());
    if (probe.inside) {
      EXPECT_NE(out, ref);
    } else {
      // Exact equality is intended: a point outside the cut must not enter the arithmetic at all,
      // so the same operations on the same numbers give the same bits.
      EXPECT_EQ(out, ref);
    }
  }
}

// ---------------------------------------------------------------------------
// Spectra

// Three lines; peaks are the three largest local maxima of the single beam.
std::vector<double> PeakWavenumbers(const std::vector<double>& sb) {
  std::vector<std::pair<double, std::size_t>> maxima;
  for (std::size_t j = 1; j + 1 < sb.size(); ++j) {
    // Strict on the left and not on the right, so a flat top of two equal points counts once, at
    // its left point. The end points are skipped because they lack a neighbour.
    if (sb[j] > sb[j - 1] && sb[j] >= sb[j + 1]) maxima.push_back({sb[j], j});
  }
  // Reverse iterators sort in descending order, which puts the strongest maxima first. The second
  // sort below orders the chosen wavenumbers upwards, to match the order of the caller's lines.
  std::sort(maxima.rbegin(), maxima.rend());
  std::vector<double> w;
  for (std::size_t i = 0; i < 3 && i < maxima.size(); ++i) {
    // The spectrum spans 0 to kLaser, so point j of 4096 lies at 7630 * j / 4096; j = 543 is about
    // 1011.5.
    w.push_back(kLaser * static_cast<double>(maxima[i].second) / static_cast<double>(sb.size()));
  }
  std::sort(w.begin(), w.end());
  return w;
}

TEST_F(SBeamEngineTest, CosineLinesPeakAtTheirWavenumbersForEveryWindow) {
  const std::vector<Line> lines = {{1012.0, 1.0}, {1733.0, 0.7}, {2911.0, 0.5}};
  const std::int32_t h0 = 5000;
  const std::vector<double> x = Cosines(10000, h0, lines);
  ASSERT_EQ(ArgMaxAbs(x), h0);
  for (std::int16_t single : {std::int16_t{1}, std::int16_t{0}}) {
    // Relies on the window IDs being consecutive from APOD_BOXCAR to APOD_HANN; a window numbered
    // outside that range would not be tested here.
    for (std::int32_t id = APOD_BOXCAR; id <= APOD_HANN; ++id) {
      SCOPED_TRACE(::testing::Message() << "window " << id << " single-sided " << single);
      DLSSettings s = FilterDefaults();
      s.Apod = id;
      s.SingleSided = single;
      const std::vector<double> sb = Run(s, x);
      ASSERT_EQ(sb.size(), 4096u);
      ASSERT_TRUE(AllFinite(sb));
      const std::vector<double> peaks = PeakWavenumbers(sb);
      ASSERT_EQ(peaks.size(), 3u);
      // About 1.86 per point. The line at 1012 falls at 543.27, between two points, so its peak
      // can be off by a fraction of a point and one full point is allowed.
      const double bin = kLaser / 4096.0;
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(peaks[i], lines[i].wavenumber, bin);
      }
      // The lines keep their order of strength.
      auto at = [&](double w) { return sb[static_cast<std::size_t>(std::lround(w / bin))]; };
      EXPECT_GT(at(lines[0].wavenumber), at(lines[1].wavenumber));
      EXPECT_GT(at(lines[1].wavenumber), at(lines[2].wavenumber));
      EXPECT_GT(at(lines[2].wavenumber), 0.0);
    }
  }
}

// A single-sided interferogram's triangular window runs from the
// centerburst to the end of the cut, whatever share the Mertz ramp takes:
// a line's shape is then sinc^2, never below zero. A window that started
// only where the ramp ends (phase points past the centerburst) would be
// flat over that stretch, giving the line negative side lobes, the more so
// the coarser the resolution: a strong band beside bright neighbours then
// reads far too high.
TEST_F(SBeamEngineTest, TriangularLineShapeHasNoNegativeLobesAtAnyResolution) {
  const std::int32_t h0 = 2000;
  // The line lies between points, at about 1075.64 of the 4096-point spectrum, so the side lobes
  // are sampled away from their zeros and a negative one would be seen.
  const std::vector<double> x = Cosines(10000, h0, {{2003.7, 1.0}});
  // The 512 phase points are 1/8, 1/4 and 1/2 of the 4096, 2048 and 1024 points after the center.
  // A window that started at the end of the ramp would therefore go wrong more clearly with each
  // step.
  for (std::int32_t res : {4, 8, 16}) {
    SCOPED_TRACE(::testing::Message() << "resolution " << res);
    DLSSettings s = FilterDefaults();
    s.Resolution = res;
    const std::vector<double> sb = Run(s, x);
    ASSERT_FALSE(sb.empty());
    const double top = *std::max_element(sb.begin(), sb.end());
    const double low = *std::min_element(sb.begin(), sb.end());
    EXPECT_GT(low, -1e-3 * top);
  }
}

TEST_F(SBeamEngineTest, MertzCorrectionRemovesThePhaseOfTheInterferogram) {
  // The weaker line carries a phase of 0.5 rad; the centerburst stays put.
  const std::vector<double> straight = Cosines(8000, 3000, {{1213.0, 1.0}, {2521.0, 0.3}}, 0.0, 100.0);
  const std::vector<double> shifted = Cosines(8000, 3000, {{1213.0, 1.0}, {2521.0, 0.3, 0.5}}, 0.0, 100.0);
  ASSERT_EQ(ArgMaxAbs(straight), 3000);
  ASSERT_EQ(ArgMaxAbs(shifted), 3000);
  const DLSSettings s = FilterDefaults();
  const std::vector<double> a = Run(s, straight);
  const std::vector<double> b = Run(s, shifted);
  ASSERT_EQ(a.size(), b.size());
  for (double w : {1213.0, 2521.0}) {
    // Nearest point to the line: 651 for 1213 and 1353 for 2521. The maximum is taken over seven
    // points, j - 3 to j + 3, so a small shift of the peak does not count as a loss of height.
    const auto j = static_cast<std::size_t>(std::lround(w * 4096.0 / kLaser));
    const double pa = *std::max_element(a.begin() + (j - 3), a.begin() + (j + 4));
    const double pb = *std::max_element(b.begin() + (j - 3), b.begin() + (j + 4));
    // Without the correction the phase would cost cos(0.5): 12 %.
    EXPECT_NEAR(pb / pa, 1.0, 0.01) << w;
  }
}

struct SpikeCase {
  std::int32_t resolution, phasePts;
  std::int16_t singleSided;
};

TEST_F(SBeamEngineTest, UnitSpikeAtTheCenterGivesAFlatUnitSpectrumForEveryWindow) {
  // The window has weight 1 at the centerburst; single-sided, the Mertz ramp
  // gives it 0.5 and the doubling restores 1. Double-sided, the window is
  // centred on the centerburst. With resolution 32 and 512 phase points the
  // ramp ends at the last point of the cut.
  const SpikeCase cases[] = {{4, 512, 1}, {4, 512, 0}, {32, 512, 1}, {16, 128, 0}};
  // The spike is far enough from both ends for the widest cut used here, 4096 points on either
  // side.
  const std::vector<double> x = Spike(12000, 6000);
  for (const SpikeCase& c : cases) {
    for (std::int32_t id = APOD_BOXCAR; id <= APOD_HANN; ++id) {
      SCOPED_TRACE(::testing::Message()
                   << "res " << c.resolution << " single " << c.singleSided << " window " << id);
      DLSSettings s = FilterDefaults();
      s.Resolution = c.resolution;
      s.PhasePts = c.phasePts;
      s.SingleSided = c.singleSided;
      s.Apod = id;
      const std::vector<double> sb = Run(s, x);
      ASSERT_FALSE(sb.empty());
      for (std::size_t j = 1; j < sb.size(); ++j) ASSERT_NEAR(sb[j], 1.0, 1e-6) << j;
      // Point 0 pairs the DC and Nyquist terms of the packed transforms.
      EXPECT_NEAR(sb[0], std::sqrt(2.0), 1e-6);
    }
  }
}

TEST_F(SBeamEngineTest, OffsetCorrectionMakesTheSingleBeamIndependentOfTheOffset) {
  const std::vector<double> x = Cosines(7000, 2000, {{1409.0, 1.0}, {2617.0, 0.5}}, 0.0, 3000.0);
  std::vector<double> offset = x;
  for (double& v : offset) v += 0.05;
  std::vector<double> sloped = x;
  for (std::size_t i = 0; i < sloped.size(); ++i) sloped[i] += 0.05 + 2e-5 * i;
  // An added offset or slope could move the largest absolute value. The cuts would then differ and
  // the spectra could not be compared, so the center is checked for all three inputs first.
  ASSERT_EQ(ArgMaxAbs(x), 2000);
  ASSERT_EQ(ArgMaxAbs(offset), 2000);
  ASSERT_EQ(ArgMaxAbs(sloped), 2000);
  DLSSettings s = FilterDefaults();
  s.OffsetCorr = 1;
  const std::vector<double> a = Run(s, x);
  const std::vector<double> b = Run(s, offset);
  // Mode 2 takes out a baseline instead of the mean, so its reference must be computed in mode 2
  // as well. Comparing the sloped data with the result of mode 1 would mix two corrections.
  s.OffsetCorr = 2;
  const std::vector<double> c = Run(s, x);
  const std::vector<double> d = Run(s, sloped);
  s.OffsetCorr = 0;
  const std::vector<double> raw = Run(s, offset);
  ASSERT_EQ(a.size(), 4096u);
  double worstMean = 0.0, worstLine = 0.0, uncorrected = 0.0;
  // These points reach to about 73 wavenumbers, far below the lowest line at 1409, so the lines
  // hardly contribute.
  for (std::size_t j = 0; j < 40; ++j) {  // the offset lives at low wavenumbers
    worstMean = std::max(worstMean, std::fabs(a[j] - b[j]));
    worstLine = std::max(worstLine, std::fabs(c[j] - d[j]));
    uncorrected = std::max(uncorrected, std::fabs(a[j] - raw[j]));
  }
  EXPECT_LT(worstMean, 1e-9);
  // The line leaves half a step of its slope as a constant: 1e-5 over the
  // 4608 points weighs as a DC term of about 1e-5 * 4096 * 2.
  EXPECT_LT(worstLine, 0.1);
  // On the scale used above, an offset of 0.05 can weigh up to 0.05 * 4096 * 2 = 410. Without this
  // check the test would also pass if an offset had no effect in the first place.
  EXPECT_GT(uncorrected, 100.0) << "the uncorrected offset must show";
}

TEST(SBeamEngineOffsetTest, MeanAndLinearBaseline) {
  std::vector<double> v(300);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 2.0 + 0.5 * i;
  std::vector<double> mean = v;
  // Mode 1 subtracts the mean, here 2 + 0.5 * 149.5 = 76.75, and leaves the slope alone: the first
  // value becomes -74.75 and neighbours still differ by 0.5.
  SBeamEngine::CorrectOffset(mean.data(), 300, 1);
  double sum = 0.0;
  for (double d : mean) sum += d;
  EXPECT_NEAR(sum, 0.0, 1e-9);
  EXPECT_NEAR(mean[1] - mean[0], 0.5, 1e-12);

  // The baseline runs through the means of the two end blocks, placed half a
  // point early: a line becomes the constant slope/2.
  std::vector<double> line = v;
  SBeamEngine::CorrectOffset(line.data(), 300, 2);
  for (double d : line) ASSERT_NEAR(d, 0.25, 1e-9);

  // Too short for two end blocks: the mean is taken, and only n points are
  // read or written.
  std::vector<double> shortData = {1.0, 2.0, 3.0, 4.0, 99.0};
  SBeamEngine::CorrectOffset(shortData.data(), 4, 2);
  EXPECT_EQ(shortData, (std::vector<double>{-1.5, -0.5, 0.5, 1.5, 99.0}));

  // A mode other than the two corrections leaves the data as they are.
  std::vector<double> untouched = v;
  SBeamEngine::CorrectOffset(untouched.data(), 300, 3);
  EXPECT_EQ(untouched, v);
}

// ---------------------------------------------------------------------------
// Windows

struct WindowCase {
  const char* what;
  std::int32_t id;
  bool singleSided;
  // Single-sided, the ramp climbs from 0 at center - ramp to 1 at center, and the window falls
  // from center to n - 1. Center may equal n, in which case the whole range lies on the ramp.
  std::int32_t n, center, ramp;
  std::vector<std::pair<std::int32_t, double>> weights;  // index, weight
};

std::vector<double> WindowOf(SBeamEngine& engine, bool cache, const WindowCase& c) {
  // With an input of ones the output is the window itself.
  std::vector<double> ones(static_cast<std::size_t>(c.n), 1.0);
  // -7 is no weight of any window here, so a point that Apodize left out cannot pass as a weight.
  std::vector<double> out(static_cast<std::size_t>(c.n), -7.0);
  EXPECT_EQ(engine.Apodize(cache, ones.data(), out.data(), c.n, c.ramp, c.singleSided, APOD_CACHE_MAIN,
                           c.center, c.id),
            0);
  return out;
}

TEST_F(SBeamEngineTest, WindowsHaveTheirWeightsWithAndWithoutTheCache) {
  // The weights can be traced by hand. With x the distance from the center over the distance to
  // the end, the Norton-Beer windows are polynomials in u = (1 - x^2)^2: point 70 of 121 with
  // center 20 has x = 0.5 and u = 0.5625. Double-sided triangular with N even falls as (100 - i) /
  // 60 and would reach 0 one point past the end; with N odd it reaches 0 on the last point. The
  // narrow ramp gives (17 - 15) / 5 = 0.4.
  const WindowCase cases[] = {
      {"Hamming single-sided", APOD_HAMMING, true, 100, 20, 20, {{20, 1.0}, {99, 0.08}}},
      {"Hann single-sided", APOD_HANN, true, 100, 20, 20, {{20, 1.0}, {99, 0.0}}},
      {"Hamming double-sided", APOD_HAMMING, false, 101, 50, 0, {{0, 0.08}, {50, 1.0}, {100, 0.08}}},
      {"Hann double-sided", APOD_HANN, false, 101, 50, 0, {{0, 0.0}, {50, 1.0}, {100, 0.0}}},
      {"triangular double-sided, N even",
       APOD_TRIANGULAR,
       false,
       100,
       40,
       0,
       {{0, 0.0}, {20, 0.5}, {40, 1.0}, {41, 59.0 / 60.0}, {99, 1.0 / 60.0}}},
      {"triangular double-sided, N odd",
       APOD_TRIANGULAR,
       false,
       101,
       40,
       0,
       {{20, 0.5}, {40, 1.0}, {100, 0.0}}},
      {"triangular single-sided",
       APOD_TRIANGULAR,
       true,
       100,
       20,
       20,
       {{10, 0.5}, {20, 1.0}, {59, 40.0 / 79.0}, {99, 0.0}}},
      {"Norton-Beer weak", APOD_NB_WEAK, true, 121, 20, 20, {{20, 1.0}, {120, 0.384093}}},
      {"Norton-Beer medium", APOD_NB_MEDIUM, true, 121, 20, 20, {{20, 1.0}, {120, 0.152442}}},
      {"Norton-Beer strong",
       APOD_NB_STRONG,
       true,
       121,
       20,
       20,
       {{20, 1.0}, {70, 0.045335 + 0.554883 * 0.5625 + 0.399782 * 0.5625 * 0.5625}, {120, 0.045335}}},
      {"(1 - x^2)^2", APOD_NB_SQUARED, true, 121, 20, 20, {{20, 1.0}, {70, 0.5625}, {120, 0.0}}},
      {"(1 - x^2)^2 double-sided",
       APOD_NB_SQUARED,
       false,
       121,
       60,
       0,
       {{0, 0.0}, {30, 0.5625}, {60, 1.0}, {120, 0.0}}},
      {"Norton-Beer with one point after the center", APOD_NB_MEDIUM, true, 21, 20, 20, {{20, 1.0}}},
      {"Mertz ramp, width = center",
       APOD_BOXCAR,
       true,
       100,
       20,
       20,
       {{0, 0.0}, {10, 0.5}, {19, 0.95}, {20, 1.0}, {99, 1.0}}},
      {"Mertz ramp, narrow", APOD_BOXCAR, true, 100, 20, 5, {{14, 0.0}, {17, 0.4}, {20, 1.0}}},
      {"Mertz ramp reaching the end", APOD_BOXCAR, true, 20, 20, 20, {{0, 0.0}, {10, 0.5}, {19, 0.95}}},
      {"boxcar double-sided", APOD_BOXCAR, false, 50, 25, 0, {{0, 1.0}, {49, 1.0}}},
      {"unknown ID", 42, false, 50, 25, 0, {{0, 1.0}, {49, 1.0}}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> direct = WindowOf(engine, false, c);
    const std::vector<double> cached = WindowOf(engine, true, c);
    EXPECT_EQ(cached, direct) << "the cached window is the same window";
    // Guards the case with the center on the last point, where the distance to the end is 0 and a
    // plain division for x would give 0 / 0.
    ASSERT_TRUE(AllFinite(direct));
    for (const auto& [index, weight] : c.weights) {
      EXPECT_NEAR(direct[index], weight, 1e-12) << "point " << index;
    }
  }
}

TEST_F(SBeamEngineTest, CacheFollowsItsKeyAndGrowsWhenNeeded) {
  // Values that differ from point to point, so weights applied at a wrong index would change the
  // result.
  std::vector<double> v(200);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 + 0.01 * i;
  auto apodize = [&](bool cache, std::int32_t id, std::int32_t center, std::int32_t idx) {
    std::vector<double> out(v.size());
    EXPECT_EQ(engine.Apodize(cache, v.data(), out.data(), 200, 40, true, idx, center, id), 0);
    return out;
  };
  // Hamming, then Hann, then Hamming with another center, through one cache.
  EXPECT_EQ(apodize(true, APOD_HAMMING, 40, APOD_CACHE_MAIN), apodize(false, APOD_HAMMING, 40, 0));
  // Nothing clears the cache between these calls. Same length and center but another ID must
  // refill it, and so must another center with the same ID in the next step; a key lacking either
  // would return the old window.
  EXPECT_EQ(apodize(true, APOD_HANN, 40, APOD_CACHE_MAIN), apodize(false, APOD_HANN, 40, 0));
  EXPECT_EQ(apodize(true, APOD_HAMMING, 60, APOD_CACHE_MAIN), apodize(false, APOD_HAMMING, 60, 0));
  // Rules out that both paths agree only because no window was applied.
  EXPECT_NE(apodize(true, APOD_HAMMING, 60, APOD_CACHE_MAIN), v);

  // In place.
  std::vector<double> inPlace = v;
  // A null destination makes Apodize write the result over the source.
  ASSERT_EQ(engine.Apodize(true, inPlace.data(), nullptr, 200, 40, true, APOD_CACHE_PHASE, 40, APOD_HANN), 0);
  EXPECT_EQ(inPlace, apodize(false, APOD_HANN, 40, 0));

  // The phase cache holds 2 x 1024 points; a longer window grows it, once.
  TraceCapture trace;
  std::vector<double> big(3000, 1.0), bigOut(3000), bigRef(3000);
  // The first round has to grow the cache from 2048 to 3000 points and traces it; the second finds
  // it large enough. That is why the message may occur once only.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(
        engine.Apodize(true, big.data(), bigOut.data(), 3000, 0, false, APOD_CACHE_PHASE, 1500, APOD_NB_WEAK),
        0);
  }
  ASSERT_EQ(
      engine.Apodize(false, big.data(), bigRef.data(), 3000, 0, false, APOD_CACHE_PHASE, 1500, APOD_NB_WEAK),
      0);
  EXPECT_EQ(bigOut, bigRef);
  EXPECT_EQ(trace.Occurrences("Error: APODCACHE::fill() is trying to set larger size than pre-allocated\n"),
            1u);

  // Refused: nothing written.
  std::vector<double> out(10, -1.0);
  std::vector<double> ten(10, 1.0);
  // Cache index 2 does not exist. The calls after it fail without a cache too: a negative center,
  // a null source and a length of 0.
  EXPECT_EQ(engine.Apodize(true, ten.data(), out.data(), 10, 0, false, 2, 5, APOD_HANN), -1);
  EXPECT_EQ(engine.Apodize(false, ten.data(), out.data(), 10, 0, false, 0, -1, APOD_HANN), -1);
  EXPECT_EQ(engine.Apodize(false, nullptr, out.data(), 10, 0, false, 0, 5, APOD_HANN), -1);
  EXPECT_EQ(engine.Apodize(false, ten.data(), out.data(), 0, 0, false, 0, 5, APOD_HANN), -1);
  EXPECT_EQ(out, std::vector<double>(10, -1.0));
}

// ---------------------------------------------------------------------------
// Failures and limits

TEST_F(SBeamEngineTest, PhaseTypeOtherThanOneGivesNoSingleBeam) {
  const std::vector<double> x = Cosines(6000, 2000, {{1500.0, 1.0}});
  // A good run comes first, so there is a result that the failing runs below have to discard.
  ASSERT_EQ(Run(FilterDefaults(), x).size(), 4096u);
  for (std::int32_t type : {0, 2, -1}) {
    DLSSettings s = FilterDefaults();
    s.PhaseType = type;
    std::int32_t rc = 0;
    EXPECT_TRUE(Run(s, x, &rc).empty());
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(engine.DLSGetResult(nullptr, 0), 0) << "the previous result is gone";
    // With no result the call returns 0 and must leave the caller's buffer alone; the fives show
    // it.
    double dst[4] = {5, 5, 5, 5};
    EXPECT_EQ(engine.DLSGetResult(dst, 4), 0);
    EXPECT_EQ(dst[0], 5.0);
  }
}

TEST_F(SBeamEngineTest, TransformAboveTheCalculatorsLimitFails) {
  const std::vector<double> x = Cosines(20000, 3000, {{1500.0, 1.0}});
  DLSSettings s = FilterDefaults();
  s.Resolution = 1;
  s.ZeroFill = 1;  // G = 65536: the limit
  std::int32_t rc = 0;
  EXPECT_EQ(Run(s, x, &rc).size(), 32768u);
  TraceCapture trace;
  // 2 asks for twice the limit. 40 and 1000000 are more than the width of a 32-bit integer, so
  // doubling the size that often must not wrap round to something that looks acceptable.
  for (std::int32_t zf : {2, 40, 1000000}) {
    s.ZeroFill = zf;
    EXPECT_TRUE(Run(s, x, &rc).empty());
    EXPECT_EQ(rc, -2);
  }
  EXPECT_EQ(trace.Occurrences("Error: pFftCalc1 points to an invalid object\n"), 3u);
  EXPECT_EQ(engine.DLSGetResult(nullptr, 0), 0);
}

TEST(SBeamEngineAutoTest, AutomaticResolutionCodes) {
  const struct {
    std::int32_t code;
    std::int64_t a;
    std::int32_t r;
  } cases[] = {
      {-3, 4297, 3},  {-2, 4297, 4},  {-4, 4297, 4},  {-1, 4297, 2},    {-5, 4297, 2},
      {-3, 2000, 8},  {-2, 2000, 9},  {-4, 2000, 16}, {-1, 2000, 8},    {-4, 100, 256},
      {-1, 100, 128}, {-1, 64, 256},  {-4, 20000, 1}, {-3, 20000, 0},   {-4, 40000, 0},
      {-1, 40000, 0}, {-2, 40000, 1}, {-3, 16384, 1}, {-1, 1 << 30, 0}, {-4, 1 << 30, 0},
  };
  // The codes round 16384 / a differently. For a = 4297 the quotient is 3.81: -3 gives 3, -2 gives
  // 4, -4 the power of two above, 4, and -1 the one below, 2. For a = 2000 it is 8.19, giving 8,
  // 9, 16 and 8. Code -5 acts like -1. Long data can yield 0, which is no usable resolution; the
  // engine then takes 1.
  for (const auto& c : cases) {
    EXPECT_EQ(SBeamEngine::AutoResolution(c.code, c.a), c.r) << c.code << " / " << c.a;
  }
}

TEST_F(SBeamEngineTest, AutomaticCodesPickThePointCountFromTheData) {
  // A = N - h + 1 = 4297 (a filter's interferogram: 128 + 512 + 200 + 4096).
  const std::vector<double> x = Cosines(4936, 640, {{1012.0, 1.0}, {2203.0, 0.5}});
  ASSERT_EQ(ArgMaxAbs(x), 640);
  // Codes -2 and -4 arrive at resolution 4 and so at 4096 points. Code -1 arrives at 2 and -3 at
  // 3, which is no power of two; both give 8192.
  const struct { std::int32_t code, points; } cases[] = {{-2, 4096}, {-3, 8192}, {-4, 4096}, {-1, 8192}};
  for (const auto& c : cases) {
    DLSSettings s = FilterDefaults();
    s.Resolution = c.code;
    std::int32_t rc = 0;
    Run(s, x, &rc);
    EXPECT_EQ(rc, c.points) << c.code;
  }
}

TEST_F(SBeamEngineTest, ResolutionZeroFailsAndLongDataGetsTheFinestResolution) {
  // The center at 100 has fewer than the 512 phase points before it, so the cut starts ahead of
  // the data. The results must be finite all the same.
  const std::vector<double> x = Cosines(40000, 100, {{1512.0, 1.0}, {2533.0, 0.5}});
  ASSERT_EQ(ArgMaxAbs(x), 100);
  TraceCapture trace;
  DLSSettings s = FilterDefaults();
  s.Resolution = 0;
  std::int32_t rc = 0;
  EXPECT_TRUE(Run(s, x, &rc).empty());
  EXPECT_EQ(rc, -2);
  EXPECT_TRUE(trace.Has("Error: DLSCompute(): Resolution 0 is not a resolution\n"));
  s.PhaseType = 0;
  Run(s, x, &rc);
  EXPECT_EQ(rc, -1) << "the phase type decides first";

  // A = 39901: every automatic code runs out of codes (or reaches 1) and
  // takes resolution 1.
  for (std::int32_t code : {-1, -2, -3, -4}) {
    s = FilterDefaults();
    s.Resolution = code;
    const std::vector<double> sb = Run(s, x, &rc);
    EXPECT_EQ(rc, 16384) << code;
    EXPECT_TRUE(AllFinite(sb)) << code;
  }
}

TEST_F(SBeamEngineTest, PhasePointsOutsideTheBuffersAndTheCutRangeAreRefused) {
  const std::vector<double> x = Cosines(6000, 2000, {{1500.0, 1.0}});
  // The third row pairs too many phase points with a wrong phase type: the message about the phase
  // points still appears, but the phase type sets the return code. The last row has 16384 / 20000
  // = 0 points in integer division.
  const struct {
    std::int32_t phasePts, resolution, phaseType, rc;
    const char* trace;
  } cases[] = {
      {1025, 4, 1, -2, "Error: Phase Points is more than pre-allocated\n"},
      {100000, 4, 1, -2, "Error: Phase Points is more than pre-allocated\n"},
      {1025, 4, 0, -1, "Error: Phase Points is more than pre-allocated\n"},
      {0, 4, 1, -2, "Error: DLSCompute(): Phase Points 0 is not valid\n"},
      {-5, 4, 1, -2, "Error: DLSCompute(): Phase Points -5 is not valid\n"},
      // Resolution 64 has 256 points after the center: fewer than 512.
      {512, 64, 1, -2, "Error: DLSCompute(): Phase Points 512 exceed the 256 points of the resolution\n"},
      {512, 20000, 1, -2, "Error: DLSCompute(): Phase Points 512 exceed the 0 points of the resolution\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trace);
    TraceCapture trace;
    DLSSettings s = FilterDefaults();
    s.PhasePts = c.phasePts;
    s.Resolution = c.resolution;
    s.PhaseType = c.phaseType;
    std::int32_t rc = 0;
    EXPECT_TRUE(Run(s, x, &rc).empty());
    EXPECT_EQ(rc, c.rc);
    EXPECT_TRUE(trace.Has(c.trace)) << trace.Text();
  }
  // The largest phase interferogram the buffers hold still computes.
  DLSSettings s = FilterDefaults();
  // 1024 is exactly the number given to DLSCompute_Init, so the limit itself is allowed and 1025
  // is the first value refused.
  s.PhasePts = 1024;
  EXPECT_EQ(Run(s, x).size(), 4096u);
  s.PhasePts = 512;
  s.ZeroFill = -1;
  std::int32_t rc = 0;
  Run(s, x, &rc);
  EXPECT_EQ(rc, -2) << "negative zero fill";
}

TEST_F(SBeamEngineTest, PhaseSpectrumOfZeroGivesTheMagnitudeNotNaN) {
  // Phase interferogram 1, 0, -1 from the center on: its DC and Nyquist
  // terms, which form pair 0, are exactly 0.
  std::vector<double> x(6000, 0.0);
  // Both points have magnitude 1 and the first one wins, which puts the center at 2000. They are
  // two apart, so they carry the same sign in the Nyquist sum as in the DC sum, and 1 - 1 = 0 in
  // both. A triangular phase window would weigh them differently and spoil the exact zero.
  x[2000] = 1.0;
  x[2002] = -1.0;
  DLSSettings s = FilterDefaults();
  s.Apod = APOD_BOXCAR;
  s.PhaseApod = APOD_BOXCAR;
  const std::vector<double> sb = Run(s, x);
  ASSERT_EQ(sb.size(), 4096u);
  EXPECT_TRUE(AllFinite(sb));
  // Ramp weights 0.5 and 514/1024: DC = Nyquist = -2/1024, doubled.
  EXPECT_NEAR(sb[0], 2.0 * std::sqrt(2.0) * 2.0 / 1024.0, 1e-15);

  // Here all phase pairs are 0, not just pair 0, so a division by their magnitude would give NaN
  // across the whole spectrum.
  const std::vector<double> zeros(6000, 0.0);
  const std::vector<double> flat = Run(s, zeros);
  ASSERT_EQ(flat.size(), 4096u);
  EXPECT_EQ(flat, std::vector<double>(4096, 0.0));
}

TEST_F(SBeamEngineTest, BuffersGrowForSizesBeyondTheirInitialSize) {
  // The cut runs from 17000 - 16384 = 616 to 33383, inside the 34000 points, so both engines work
  // on real data throughout.
  const std::vector<double> x = Cosines(34000, 17000, {{1500.0, 1.0}, {2500.0, 0.5}});
  // Double-sided resolution 1 cuts 32768 points: more than W = 16384 + 3072.
  SBeamEngine small;
  {
    TraceCapture trace;
    ASSERT_EQ(small.DLSCompute_Init(1, 1024, 0), 0);
    DLSSettings s = FilterDefaults();
    s.Resolution = 1;
    s.SingleSided = 0;
    const std::vector<double> got = Run(s, x, nullptr, &small);
    // The fixture's engine is large enough from the start and serves as the reference. Equality is
    // exact because growing a buffer must not change the arithmetic.
    const std::vector<double> want = Run(s, x);
    ASSERT_EQ(got.size(), 16384u);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(trace.Has("Warning: DLSCompute(): work buffers grown to 32768 points\n"));
  }
  // A result buffer of 8192 points and a transform of 32768.
  {
    TraceCapture trace;
    // Initialises the same engine again without ending it first, with other sizes. The resolution
    // 1 run then gives 16384 points, twice what the result buffer was made for.
    ASSERT_EQ(small.DLSCompute_Init(2, 4096, 0), 0);
    DLSSettings s = FilterDefaults();
    s.Resolution = 1;
    const std::vector<double> got = Run(s, x, nullptr, &small);
    const std::vector<double> want = Run(s, x);
    ASSERT_EQ(got.size(), 16384u);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(trace.Has("Error: Single-Beam buffer (sb_result) does not have enough points\n"));
  }
}

TEST_F(SBeamEngineTest, SettingsAndResultAccess) {
  DLSSettings s = FilterDefaults();
  ASSERT_EQ(engine.DLSSetSettings(&s), 0);
  DLSSettings partial;
  // Only the first 8 bytes are taken, so the 7 in PhasePts must not arrive and the engine keeps
  // 512.
  partial.Size = 8;  // Size and Apod only
  partial.Apod = APOD_HANN;
  partial.PhasePts = 7;
  ASSERT_EQ(engine.DLSSetSettings(&partial), 0);
  EXPECT_EQ(engine.Settings().Size, 8);
  EXPECT_EQ(engine.Settings().Apod, APOD_HANN);
  EXPECT_EQ(engine.Settings().PhasePts, 512);
  // More than 36 is cut down to 36, so the engine does not read past the structure, and PhasePts
  // now does arrive.
  partial.Size = 1000;  // at most 36 bytes
  ASSERT_EQ(engine.DLSSetSettings(&partial), 0);
  EXPECT_EQ(engine.Settings().PhasePts, 7);
  EXPECT_EQ(engine.DLSSetSettings(nullptr), -1);

  const std::vector<double> x = Cosines(6000, 2000, {{1500.0, 1.0}});
  const std::vector<double> full = Run(FilterDefaults(), x);
  ASSERT_EQ(full.size(), 4096u);
  std::vector<double> part(10, -1.0);
  EXPECT_EQ(engine.DLSGetResult(part.data(), 5), 5);
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + 5, full.begin()));
  EXPECT_EQ(part[5], -1.0);
  // The copy stops at the end of the result. The value at index 4096 must stay -1 although the
  // caller offered room for 5000.
  std::vector<double> more(5000, -1.0);
  EXPECT_EQ(engine.DLSGetResult(more.data(), 5000), 4096);
  EXPECT_EQ(more[4096], -1.0);
  // A length of 0 or less copies the whole result, so the destination must have room for all of
  // it.
  EXPECT_EQ(engine.DLSGetResult(more.data(), 0), 4096);
  EXPECT_EQ(engine.DLSGetResult(more.data(), -3), 4096);
  EXPECT_EQ(engine.DLSGetResult(nullptr, 10), 0);

  std::int32_t count = -1;
  // Missing data are reported as 0 points and not as an error code. The count is written when a
  // place for it is given and may be left out, as the second call shows.
  EXPECT_EQ(engine.DLSCompute(nullptr, 100, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(engine.DLSCompute(x.data(), 0, nullptr), 0);

  SBeamEngine idle;
  TraceCapture trace;
  // Without DLSCompute_Init the computation fails with -2, and there is no result buffer, hence -1
  // and not 0 from DLSGetResult.
  EXPECT_EQ(idle.DLSCompute(x.data(), 6000, &count), -2);
  EXPECT_TRUE(trace.Has("Error: pFftCalc1 points to an invalid object\n"));
  EXPECT_EQ(idle.DLSGetResult(more.data(), 10), -1);
}

TEST(SBeamEngineProcessTest, ProcessWideOperations) {
  // The free functions share one engine for the whole process. This test therefore initialises it
  // itself and ends it last; after the end there is no result left to read.
  ASSERT_EQ(DLSCompute_Init(2, 1024, 2), 0);
  const DLSSettings s = FilterDefaults();
  ASSERT_EQ(DLSSetSettings(&s), 0);
  const std::vector<double> x = Cosines(6000, 2000, {{1500.0, 1.0}});
  std::int32_t count = 0;
  EXPECT_EQ(DLSCompute(x.data(), 6000, &count), 4096);
  std::vector<double> out(4096);
  EXPECT_EQ(DLSGetResult(out.data(), 4096), 4096);
  std::vector<double> v(16, 1.0);
  // In place on ones: double-sided Hann with its center at 8 starts at weight 0, so v[0] becomes
  // 0.
  EXPECT_EQ(Apodize(true, v.data(), nullptr, 16, 0, false, APOD_CACHE_MAIN, 8, APOD_HANN), 0);
  EXPECT_EQ(v[0], 0.0);
  DLSCompute_End();
  EXPECT_EQ(DLSGetResult(out.data(), 4096), -1);
}

// One engine serving settings in turn (as the single-beam and the mini
// single-beam filters do), more of them than it remembers windows for,
// gives each the result of an engine that only ever saw that setting.
TEST_F(SBeamEngineTest, SettingsInTurnGiveTheResultsOfSeparateEngines) {
  const std::vector<double> x = Cosines(12000, 5000, {{1000.0, 1.0}, {2500.0, 0.5}}, 0.2, 3000.0);
  std::vector<DLSSettings> settings;
  // The resolution alternates, the phase points go through 128, 256 and 512, and windows and
  // sidedness change at other steps. Neighbouring settings thus share some of the values a window
  // depends on, and one remembered for the wrong setting would be noticed.
  for (std::int32_t k = 0; k < 6; ++k) {
    DLSSettings s = FilterDefaults();
    s.Resolution = k % 2 == 0 ? 4 : 16;
    s.PhasePts = 128 << (k % 3);
    s.Apod = k % 3 == 0 ? APOD_TRIANGULAR : APOD_NB_MEDIUM;
    s.PhaseApod = k < 3 ? APOD_TRIANGULAR : APOD_HANN;
    s.SingleSided = k == 5 ? 0 : 1;
    settings.push_back(s);
  }
  std::vector<std::vector<double>> alone;
  for (const DLSSettings& s : settings) {
    SBeamEngine own;
    ASSERT_EQ(own.DLSCompute_Init(2, 1024, 2), 0);
    alone.push_back(Run(s, x, nullptr, &own));
    ASSERT_FALSE(alone.back().empty());
  }
  // The first round meets each setting for the first time. The later rounds come back to settings
  // whose windows may have been replaced since.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < settings.size(); ++k) {
      EXPECT_EQ(Run(settings[k], x), alone[k]) << "round " << round << " setting " << k;
    }
  }
}

// The centerburst search and the Mertz combination give the plain loop's
// result on every instruction-set path, over sizes around the vector
// widths and through ties, NaNs and phase values of exactly 0.
TEST(SBeamEnginePathsTest, VectorPathsMatchThePlainLoops) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::int32_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 1000}) {
    SCOPED_TRACE(n);
    std::vector<double> x(static_cast<std::size_t>(n));
    // The factor i % 5 makes each fifth value 0 and spreads the magnitudes, so the peak is not
    // tied to a fixed position in a vector.
    for (std::int32_t i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = std::sin(1.7 * i) * (i % 5);
    // Each variant sets up to two points (index -1: none).
    struct Variant {
      const char* what;
      std::int32_t at1;
      double value1;
      std::int32_t at2;
      double value2;
    } variants[] = {
        {"as made", -1, 0.0, -1, 0.0},
        {"tie of the peak, the later one negative", n > 2 ? 1 : -1, 1e9, n - 1, -1e9},
        {"NaN first", 0, nan, -1, 0.0},
        {"NaN inside", n / 2, nan, -1, 0.0},
        {"infinite peak", n / 3, -std::numeric_limits<double>::infinity(), -1, 0.0},
    };
    for (const Variant& v : variants) {
      std::vector<double> y = x;
      if (v.at1 >= 0) y[static_cast<std::size_t>(v.at1)] = v.value1;
      if (v.at2 >= 0) y[static_cast<std::size_t>(v.at2)] = v.value2;
      std::int32_t want = 0;
      // This loop defines the expected answer. The strict comparison keeps the first of equal
      // peaks. A NaN at index 0 stays as the peak, since no comparison with it is true, and gives
      // 0; a NaN further on is passed over.
      double peak = std::fabs(y[0]);
      for (std::int32_t i = 1; i < n; ++i) {
        if (std::fabs(y[static_cast<std::size_t>(i)]) > peak) {
          peak = std::fabs(y[static_cast<std::size_t>(i)]);
          want = i;
        }
      }
      for (VectorPath simd :
           {CpuFeatures::Fastest(), VectorPath::kPlain, VectorPath::kSse2, VectorPath::kAvx2}) {
        EXPECT_EQ(SBeamEngine::FindCenterburst(y.data(), n, simd), want)
            << v.what << " path " << static_cast<int>(simd);
      }
    }

    // Spectrum and phase pairs; every third (then every seventh, so that
    // some rounds of four have none) phase value is exactly 0.
    for (const std::size_t every : {3u, 7u}) {
      // Two doubles per pair, real part first. With every third phase pair zero, any four pairs in
      // a row contain one; with every seventh, pairs 8 to 11 contain none.
      std::vector<double> s(2 * static_cast<std::size_t>(n));
      std::vector<double> q(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = std::cos(0.3 * static_cast<double>(i)) * 7.0;
        q[i] = (i / 2) % every == 0 ? 0.0 : std::sin(0.7 * static_cast<double>(i));
      }
      // Pair 0 also has phase 0, so the NaN goes through the magnitude branch and has to come out
      // as NaN on each path.
      s[0] = nan;
      std::vector<double> want(static_cast<std::size_t>(n));
      for (std::int32_t j = 0; j < n; ++j) {
        const double pr = s[2 * j], pi = s[2 * j + 1], qr = q[2 * j], qi = q[2 * j + 1];
        // The spectrum is projected onto the direction of the phase pair. A phase pair of 0 has no
        // direction, so the magnitude stands in for the projection.
        const double norm = std::sqrt(qr * qr + qi * qi);
        want[static_cast<std::size_t>(j)] =
            2.0 * (norm > 0.0 ? (pr * qr + pi * qi) / norm : std::sqrt(pr * pr + pi * pi));
      }
      for (VectorPath simd :
           {CpuFeatures::Fastest(), VectorPath::kPlain, VectorPath::kSse2, VectorPath::kAvx2}) {
        std::vector<double> got(want.size(), -1.0);
        SBeamEngine::MertzCombine(s.data(), q.data(), n, 2.0, got.data(), simd);
        // Compares bytes because NaN is unequal to itself, so a comparison of values would fail at
        // pair 0. It also demands the same rounding and the same sign of zero from each path.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
            << "path " << static_cast<int>(simd) << " every " << every;
      }
    }
  }
}

}  // namespace
