#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "DFilterMsg.h"
#include <nalto/DQueue.h>
#include "DataAllocCounter.h"
#include "DataObjTestSupport.h"
#include <nalto/DataTypes.h>
#include "EmulatorBlocks.h"
#include "IgcSyntheticScan.h"
#include <nalto/Igram.h>
#include "DataAllocators.h"
#include "IgramCreator.h"
#include "InstrumentModel.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "PeakInterpolation.h"
#include "ProcTestSupport.h"
#include <nalto/RawHwData.h>
#include <nalto/RawIgram.h>
#include "ResamplingFilterIf.h"
#include <nalto/ScanInfo.h>
#include "TraceCapture.h"
#include <nalto/VelCurve.h>

using namespace nalto;

namespace {

// Points the emulator's collection settings need: pad left 128, phase
// points 512, pad right 200 and the 4096 points of resolution 4.
constexpr std::uint32_t kEmulatorPoints = 128 + 512 + 200 + 4096;

// Keys the conversion writes, with their value types (1 int32, 5 double).
struct WrittenKey {
  std::uint32_t key;
  bool isDouble;
};
const WrittenKey kWrittenKeys[] = {
    {MKEY_LAS_MAX_VAL, false},          {MKEY_LAS_MAX_INDEX, false},
    {MKEY_LAS_MIN_VAL, false},          {MKEY_LAS_MIN_INDEX, false},
    {MKEY_LAS_MAX_PEAKTOPEAK, false},   {MKEY_LAS_MAX_PEAKTOPEAK_INDEX, false},
    {MKEY_LAS_MIN_PEAKTOPEAK, false},   {MKEY_LAS_MIN_PEAKTOPEAK_INDEX, false},
    {MKEY_IR_PEAK_VAL, false},          {MKEY_IR_PEAK_INDEX, false},
    {MKEY_IR_MAX_VAL, false},           {MKEY_IR_MAX_INDEX, false},
    {MKEY_IR_MIN_VAL, false},           {MKEY_IR_MIN_INDEX, false},
    {MKEY_IR_SHIFT_RATIO, true},        {MKEY_IGRAM_PEAK_VAL, true},
    {MKEY_IGRAM_PEAK_INDEX, false},     {MKEY_IGRAM_POS_PEAK_VAL, true},
    {MKEY_IGRAM_POS_PEAK_INDEX, false}, {MKEY_IGRAM_NEG_PEAK_VAL, true},
    {MKEY_IGRAM_NEG_PEAK_INDEX, false}, {MKEY_IGRAM_DC_OFFSET, true},
    {MKEY_IGRAM_PTS_TO_RIGHT, false},
};

std::int32_t StatusInt(MetaVals& m, std::uint32_t key) {
  std::int32_t v = 0;
  EXPECT_EQ(m.GetStatusInt(key, &v), 0) << std::hex << key;
  return v;
}

double StatusDouble(MetaVals& m, std::uint32_t key) {
  double v = 0;
  EXPECT_EQ(m.GetStatusDouble(key, &v), 0) << std::hex << key;
  return v;
}

// Copies of an interferogram's values and x axis.
struct Points {
  std::vector<double> v;
  std::vector<double> x;
};

Points Read(Igram* ig) {
  Points p;
  p.v = DataObjValues<double>(*ig);
  double* x = nullptr;
  EXPECT_EQ(ig->GetXAxis(&x), 0);
  p.x.assign(x, x + ig->GetSize());
  return p;
}

// Channel samples of a block: words[pos], words[pos + 2], ... shifted by 8.
std::vector<std::int32_t> Channel(const std::vector<std::int32_t>& w, std::size_t pos) {
  std::vector<std::int32_t> out(w.size() / 2, 0);
  for (std::size_t i = 0; i < out.size() && 2 * i + pos < w.size(); ++i) out[i] = w[2 * i + pos] >> 8;
  return out;
}

std::vector<std::int32_t> ToWords(std::span<const std::int32_t> s) { return {s.begin(), s.end()}; }

class IgramCreatorTest : public ::testing::Test {
 protected:
  // Converts words with the given MetaVals settings (detector -1: key
  // absent) and channel positions; the RawHwData and MetaVals are kept for
  // the test. Without a status pointer the status must be 0.
  Igram* Convert(const std::vector<std::int32_t>& words, std::int32_t type, std::int32_t detector,
                 std::int32_t* status = nullptr, std::int32_t first = 1, std::int32_t second = 0) {
    raw = std::make_unique<RawHwData>(static_cast<std::int32_t>(words.size()));
    if (!words.empty()) raw->SetFromWords(words.data(), static_cast<std::uint32_t>(words.size()));
    raw->SetChannelPositions(first, second);
    meta = std::make_unique<MetaVals>();
    meta->SetSettingInt(MKEY_HW_INSTR_TYPE, type);
    if (detector >= 0) meta->SetInt(MKEY_HW_ENGINE_INFO0, 0x4300 | detector);
    std::int32_t local = -12345;
    Igram* ig = ic.CreateIgram(raw.get(), meta.get(), status ? status : &local);
    if (!status) {
      EXPECT_EQ(local, 0);
    }
    return ig;
  }

  bool HasStats() const { return meta->GetValType(MKEY_IR_PEAK_VAL) >= 0; }

  IgramCreator ic;
  std::unique_ptr<RawHwData> raw;
  std::unique_ptr<MetaVals> meta;
};

// --- whole scans ------------------------------------------------------------

// The emulator's recorded blocks (instrument type 1, no detector key) and
// an instrument model scan of type 8 with the thermal detector.
TEST_F(IgramCreatorTest, EmulatorAndModelBlocksBecomeInterferogramsWithTheCenterburstFound) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> words;
    std::int32_t type, detector, phases;
    double samplesPerCrossing;
  };
  const InstrumentModel model(InstrumentModel::DefaultConfig(8, 2));
  ASSERT_EQ(model.Status(), 0);
  const Case cases[] = {
      {"emulator block 0", ToWords(EmulatorBlocks::Block(0)), 1, -1, 512, 6.0},
      {"emulator block 1", ToWords(EmulatorBlocks::Block(1)), 1, -1, 512, 6.0},
      {"model type 8, thermal detector", model.Words(), 8, 2, 480, 7.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Igram* ig = Convert(c.words, c.type, c.detector);
    ASSERT_NE(ig, nullptr);
    EXPECT_FALSE(ic.GetCenterburstMonitor().IsLost());
    EXPECT_EQ(ig->GetDataState(), DATASTATE_VALID);
    EXPECT_GE(ig->GetSize(), kEmulatorPoints);
    EXPECT_EQ(ic.GetPhases(), c.phases);

    for (const WrittenKey& k : kWrittenKeys) {
      SCOPED_TRACE(k.key);
      EXPECT_EQ(meta->GetValType(k.key), k.isDouble ? 5 : 1);
    }
    // The figures describe this scan: the IR centerburst is the channel's
    // most negative sample; the interferogram's peak is negative and lies
    // inside it, with the rest of the points to its right.
    const std::vector<std::int32_t> ir = Channel(c.words, 0);
    const auto lowest = std::min_element(ir.begin(), ir.end());
    EXPECT_EQ(StatusInt(*meta, MKEY_IR_PEAK_VAL), *lowest);
    EXPECT_EQ(StatusInt(*meta, MKEY_IR_PEAK_INDEX), lowest - ir.begin());
    const double ratio = StatusDouble(*meta, MKEY_IR_SHIFT_RATIO);
    EXPECT_GT(ratio, 0.0);
    EXPECT_LT(ratio, 1.0);
    const double peak = StatusDouble(*meta, MKEY_IGRAM_PEAK_VAL);
    EXPECT_LT(peak, -6.0e6);
    EXPECT_EQ(peak, StatusDouble(*meta, MKEY_IGRAM_NEG_PEAK_VAL));
    const std::int32_t peakIndex = StatusInt(*meta, MKEY_IGRAM_PEAK_INDEX);
    EXPECT_EQ(StatusInt(*meta, MKEY_IGRAM_PTS_TO_RIGHT),
              static_cast<std::int32_t>(ig->GetSize()) - peakIndex);
    const Points p = Read(ig);
    EXPECT_EQ(p.v[static_cast<std::size_t>(peakIndex)], peak);
    double dc = 0;
    for (std::size_t i = p.v.size() - 55; i <= p.v.size() - 6; ++i) dc += p.v[i];
    EXPECT_DOUBLE_EQ(StatusDouble(*meta, MKEY_IGRAM_DC_OFFSET), dc / 50);
    EXPECT_NEAR(dc / 50, 90000.0, 2000.0);
    // Laser amplitude about 2.05e6 on both sides.
    EXPECT_GT(StatusInt(*meta, MKEY_LAS_MAX_VAL), 2000000);
    EXPECT_LT(StatusInt(*meta, MKEY_LAS_MIN_VAL), -2000000);
    EXPECT_LT(StatusInt(*meta, MKEY_LAS_MAX_INDEX), 30000);
    EXPECT_GE(StatusInt(*meta, MKEY_LAS_MAX_PEAKTOPEAK), StatusInt(*meta, MKEY_LAS_MIN_PEAKTOPEAK));
    EXPECT_GT(StatusInt(*meta, MKEY_LAS_MIN_PEAKTOPEAK), 3500000);
    ig->Release();

    // The velocity curve: two crossing intervals each, the turnaround at the
    // end cut off.
    VelCurve* vc = ic.MakeVelCurve(ic.GetDirection() ? 1 : 2);
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(vc->GetDataState(), DATASTATE_VALID);
    const std::vector<std::int32_t> v = DataObjValues<std::int32_t>(*vc);
    EXPECT_GT(v.size(), 2300u);
    std::int64_t sum = 0;
    for (std::int32_t x : v) sum += x;
    const std::int64_t mean = sum / static_cast<std::int64_t>(v.size());
    const double nominal = 2 * c.samplesPerCrossing * c.phases;
    EXPECT_NEAR(static_cast<double>(mean), nominal, 0.05 * nominal);
    EXPECT_LE(v.back(), mean + 25);
    vc->Release();
  }
}

// Noiseless model scans against the ideal interferogram at the positions of
// the points. The filters' pass band is flat to about 1e-3 (the 512-phase
// filter loses a little more near 3900 cm^-1, where the model has little
// power), which bounds the difference relative to the centerburst.
TEST_F(IgramCreatorTest, ModelScansMatchTheIdealInterferogramBetweenTheCrossings) {
  struct Case {
    std::int32_t type, detector, phases, taps;
    double tolerance;
    std::uint32_t minPoints;
  };
  const Case cases[] = {
      {8, 2, 480, 86, 1.0e-3, kEmulatorPoints},
      {8, 1, 480, 44, 1.0e-3, 6000},
      {1, 2, 512, 64, 1.5e-3, 4800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type * 10 + c.detector);
    InstrumentModel::Config cfg = InstrumentModel::DefaultConfig(c.type, c.detector);
    cfg.noiseLevel = 0.0;
    const InstrumentModel model(cfg);
    ASSERT_EQ(model.Status(), 0);
    Igram* ig = Convert(model.Words(), c.type, c.detector);
    ASSERT_NE(ig, nullptr);
    EXPECT_FALSE(ic.GetCenterburstMonitor().IsLost());
    EXPECT_EQ(ic.GetPhases(), c.phases);
    EXPECT_EQ(ic.GetResampler()->Taps(), c.taps);
    EXPECT_GE(ig->GetSize(), c.minPoints);
    const Points p = Read(ig);
    ig->Release();

    // The crossing table is the model's.
    const std::vector<std::int32_t>& cross = model.CrossingPositions();
    ASSERT_EQ(ic.GetCrossings().Count(), static_cast<std::int32_t>(cross.size()));
    EXPECT_TRUE(std::equal(cross.begin(), cross.end(), ic.GetCrossings().Entries()));

    // Each point sits in the next crossing interval at the centerburst's
    // fraction r, and one point on the centerburst itself.
    const std::vector<std::int32_t> ir = Channel(model.Words(), 0);
    std::int32_t e = 0;
    for (std::size_t i = 0; i < ir.size(); ++i)
      if (std::abs(ir[i]) > std::abs(ir[static_cast<std::size_t>(e)])) e = static_cast<std::int32_t>(i);
    const double cb = static_cast<double>(c.phases) * e +
                      PeakInterpolation::Interp2(ir.data(), static_cast<std::int32_t>(ir.size()), e);
    const double r = StatusDouble(*meta, MKEY_IR_SHIFT_RATIO);
    std::size_t j = 1;
    bool onCenterburst = false;
    for (std::size_t k = 0; k < p.x.size(); ++k) {
      const double t = p.x[k] * c.phases;
      while (j < cross.size() && cross[j] <= t) ++j;
      ASSERT_LT(j, cross.size());
      if (k > 0) {
        const double prevT = p.x[k - 1] * c.phases;
        ASSERT_LT(prevT, cross[j - 1]) << k;  // one point per interval
      }
      ASSERT_NEAR(t, cross[j - 1] + r * (cross[j] - cross[j - 1]), 1.0) << k;
      onCenterburst = onCenterburst || std::fabs(t - cb) <= 1.0;
    }
    EXPECT_TRUE(onCenterburst);

    const double amplitude = model.DcLevel() - model.IdealSignal(0.0);
    double worst = 0;
    for (std::size_t k = 0; k < p.v.size(); ++k)
      worst = std::max(worst, std::fabs(p.v[k] - model.IdealSignal(model.OpdAtTime(p.x[k]))));
    EXPECT_LT(worst, c.tolerance * amplitude);
  }
}

// --- the resampler on small synthetic scans ---------------------------------

TEST_F(IgramCreatorTest, FilterMarginAndPhasesFollowInstrumentTypeAndDetector) {
  struct Case {
    std::int32_t type, detector;  // detector -1: key absent
    std::int32_t phases, offset, taps, margin;
  };
  const Case cases[] = {
      {8, 2, 480, 2963, 86, 64}, {8, 1, 480, 2963, 44, 32}, {8, -1, 480, 2963, 44, 32},
      {1, 2, 512, 4923, 64, 64}, {1, 1, 512, 4923, 64, 32}, {7, 0, 512, 4923, 64, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type * 10 + c.detector);
    IgcScanShape shape;
    shape.phases = c.phases;
    shape.laserOffset = c.offset;
    const IgcScan scan = IgcMakeScan(shape);
    Igram* ig = Convert(scan.Words(), c.type, c.detector);
    ASSERT_NE(ig, nullptr);
    EXPECT_EQ(ic.GetPhases(), c.phases);
    EXPECT_EQ(ic.GetLaserOffset(), c.offset);
    EXPECT_EQ(ic.GetResampler()->Phases(), c.phases);
    EXPECT_EQ(ic.GetResampler()->Taps(), c.taps);
    EXPECT_EQ(ic.GetMargin(), c.margin);
    const Points p = Read(ig);
    ig->Release();

    // The points keep the margin at both ends: the crossing interval before
    // the first point and after the last one would not.
    const double spacing = shape.samplesPerCrossing;
    EXPECT_GE(std::floor(p.x.front()), c.margin);
    EXPECT_LT(std::floor(p.x.front() - spacing), c.margin);
    EXPECT_LT(std::floor(p.x.back()) + c.margin, shape.samples);
    EXPECT_GE(std::floor(p.x.back() + spacing) + c.margin, shape.samples);
    // Every value is the filter's at its position, bit for bit.
    std::vector<double> x(scan.ir.begin(), scan.ir.end());
    for (std::size_t k = 0; k < p.v.size(); ++k) {
      const double t = std::round(p.x[k] * c.phases);
      ASSERT_EQ(p.x[k], t / c.phases);
      const double want = ic.GetResampler()->Evaluate(x.data(), static_cast<std::int32_t>(t));
      ASSERT_EQ(std::memcmp(&p.v[k], &want, sizeof want), 0) << k;
    }
  }
}

TEST_F(IgramCreatorTest, ScansWithoutInterferogram) {
  struct Case {
    const char* name;
    void (*alter)(IgcScanShape&, IgcScan&);
    const char* trace;  // expected once, or null
  };
  const Case cases[] = {
      {"IR all zero", [](IgcScanShape&, IgcScan& s) { std::fill(s.ir.begin(), s.ir.end(), 0); }, nullptr},
      {"IR largest at sample 0", [](IgcScanShape&, IgcScan& s) { s.ir[0] = -8000000; }, nullptr},
      {"only the first crossing", [](IgcScanShape&, IgcScan& s) { s.values.resize(2); },
       "Error: Igram peak too late to get next laser edge\n"},
      {"no crossings", [](IgcScanShape&, IgcScan& s) { s.values.clear(); },
       "Error: Igram peak too late to get next laser edge\n"},
      {"fewer than 55 points", [](IgcScanShape&, IgcScan& s) { s.values.resize(60); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IgcScanShape shape;
    IgcScan scan = IgcMakeScan(shape);
    c.alter(shape, scan);
    TraceCapture trace;
    const std::uint32_t before = ic.GetScanCounter();
    EXPECT_EQ(Convert(scan.Words(), 1, 2), nullptr);
    EXPECT_EQ(ic.GetScanCounter(), before + 1);
    EXPECT_FALSE(HasStats());
    EXPECT_FALSE(ic.GetCenterburstMonitor().IsLost());
    if (c.trace) {
      EXPECT_EQ(trace.Count(c.trace), 1);
    }
    // The velocity curve is still made from what crossings there are.
    VelCurve* vc = ic.MakeVelCurve(0);
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(vc->GetSize(), static_cast<std::uint32_t>(std::max(0, ic.GetCrossings().Count() - 1)));
    vc->Release();
  }
}

TEST_F(IgramCreatorTest, CenterburstOutsideTheCrossingsGivesRatioZero) {
  struct Case {
    double cbSample, lastCrossing;
    const char* trace;
  };
  const Case cases[] = {
      {700.3, 520.0, "Error: Igram peak too late to get next laser edge\n"},
      {12.6, 1e9, "Error: Igram peak too early to get previous laser edge\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    IgcScanShape shape;
    shape.cbSample = c.cbSample;
    shape.lastCrossing = c.lastCrossing;
    std::vector<std::int32_t> cross;
    const IgcScan scan = IgcMakeScan(shape, &cross);
    TraceCapture trace;
    std::int32_t status = 0;  // the flat interferogram is a bad scan as well
    Igram* ig = Convert(scan.Words(), 1, 2, &status);
    EXPECT_EQ(trace.Count(c.trace), 1);
    // With ratio 0 the points fall on the crossings themselves.
    ASSERT_NE(ig, nullptr);
    EXPECT_EQ(StatusDouble(*meta, MKEY_IR_SHIFT_RATIO), 0.0);
    const Points p = Read(ig);
    for (double x : p.x)
      ASSERT_NE(std::find(cross.begin(), cross.end(), static_cast<std::int32_t>(x * 512)), cross.end());
    ig->Release();
  }
}

TEST_F(IgramCreatorTest, DirectionFollowsTheExtremumTheCrossingsStartOn) {
  // The analog laser's first extremum from sample 0 and whether the first
  // timestamped crossing falls on one of its extrema (within 500 fine
  // units) or half an interval away.
  struct Case {
    double laserShift;
    bool direction;
  };
  const Case cases[] = {
      {0.0, false},  // first extremum a minimum, crossing on an extremum
      {6.0, true},   // first a maximum, on an extremum
      {3.0, false},  // first a maximum, between extrema
      {9.0, true},   // first a minimum, between extrema
      {0.9, false},  // 0.9 samples (461 fine units) still counts as on it
      {1.1, true},   // 1.1 samples (563) does not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.laserShift);
    IgcScanShape shape;
    shape.laserShift = c.laserShift;
    Igram* ig = Convert(IgcMakeScan(shape).Words(), 1, 2);
    ASSERT_NE(ig, nullptr);
    EXPECT_EQ(ic.GetDirection(), c.direction);
    ig->Release();
  }
}

TEST_F(IgramCreatorTest, IrStatisticsSpanTheResampledSamples) {
  // A positive centerburst, and the lowest sample of the span (31 before the
  // first point's sample) is its first sample; one lower still lies just
  // outside the span.
  IgcScanShape shape;
  shape.irAmplitude = -6.0e6;
  IgcScan scan = IgcMakeScan(shape);
  Igram* ig = Convert(scan.Words(), 1, 2);
  ASSERT_NE(ig, nullptr);
  const Points first = Read(ig);
  ig->Release();
  const std::int32_t a = static_cast<std::int32_t>(std::floor(first.x.front()));
  const std::int32_t b = static_cast<std::int32_t>(std::floor(first.x.back()));
  scan.ir[static_cast<std::size_t>(a - 31)] = -5000000;
  scan.ir[static_cast<std::size_t>(a - 32)] = -5500000;
  scan.ir[static_cast<std::size_t>(b + 33)] = -5600000;

  ig = Convert(scan.Words(), 1, 2);
  ASSERT_NE(ig, nullptr);
  ig->Release();
  EXPECT_EQ(StatusInt(*meta, MKEY_IR_MIN_VAL), -5000000);
  EXPECT_EQ(StatusInt(*meta, MKEY_IR_MIN_INDEX), a - 31);
  const auto highest = std::max_element(scan.ir.begin(), scan.ir.end());
  EXPECT_EQ(StatusInt(*meta, MKEY_IR_MAX_VAL), *highest);
  EXPECT_EQ(StatusInt(*meta, MKEY_IR_MAX_INDEX), highest - scan.ir.begin());
  EXPECT_EQ(StatusInt(*meta, MKEY_IR_PEAK_VAL), *highest);
  EXPECT_EQ(StatusInt(*meta, MKEY_IR_PEAK_INDEX), highest - scan.ir.begin());
}

TEST_F(IgramCreatorTest, LaserStatisticsComeFromThisScanOnly) {
  // A strong scan, then a weaker one: the second scan's figures are its
  // own, not mixed with the first scan's last extrema.
  IgcScanShape strong;
  strong.laserAmplitude = 3.0e6;
  IgcScanShape weak;
  weak.laserAmplitude = 1.0e6;
  Igram* ig = Convert(IgcMakeScan(strong).Words(), 1, 2);
  ASSERT_NE(ig, nullptr);
  ig->Release();
  ig = Convert(IgcMakeScan(weak).Words(), 1, 2);
  ASSERT_NE(ig, nullptr);
  ig->Release();
  const LaserStats second = ic.GetLaserStats();
  IgramCreator fresh;
  MetaVals m;
  const std::vector<std::int32_t> w = IgcMakeScan(weak).Words();
  RawHwData r(static_cast<std::int32_t>(w.size()));
  r.SetFromWords(w.data(), static_cast<std::uint32_t>(w.size()));
  r.SetChannelPositions(1, 0);
  ig = fresh.CreateIgram(&r, &m, nullptr);
  ASSERT_NE(ig, nullptr);
  ig->Release();
  const LaserStats alone = fresh.GetLaserStats();
  EXPECT_EQ(std::memcmp(&second, &alone, sizeof second), 0);
  EXPECT_LE(second.maxPeakToPeak, 2000000);
  EXPECT_GE(second.minPeakToPeak, 1900000);
  EXPECT_LE(second.minPeakToPeak, second.maxPeakToPeak);
}

// --- outside data -------------------------------------------------------------

// Every block size and any word content converts without reading outside
// the block or the working arrays (the sanitizer builds check that), and
// whatever comes out is sound.
TEST_F(IgramCreatorTest, AnyBlockConvertsSafely) {
  std::mt19937 rnd(20240611);
  std::vector<std::vector<std::int32_t>> blocks;
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 1001u}) {
    for (std::int32_t fill : {0, -1, 0x08, 0x7FFFFFF8, static_cast<std::int32_t>(0x80000008u)})
      blocks.emplace_back(n, fill);
    std::vector<std::int32_t> w(n);
    for (auto& x : w) x = static_cast<std::int32_t>(rnd());
    blocks.push_back(w);
    for (std::size_t i = 0; i < n; ++i) w[i] = (i & 1) ? 0x7FFFFF08 : static_cast<std::int32_t>(0x80000008u);
    blocks.push_back(w);
  }
  for (int i = 0; i < 60; ++i) {
    std::vector<std::int32_t> w(rnd() % 4000);
    for (auto& x : w) x = static_cast<std::int32_t>(rnd());
    blocks.push_back(w);
  }
  // Well-formed scans with the IR channel replaced by noise of any size, and
  // with the side channel's words scrambled.
  for (int i = 0; i < 20; ++i) {
    IgcScan s = IgcMakeScan(IgcScanShape{});
    for (auto& x : s.ir) x = static_cast<std::int32_t>(rnd()) >> (8 + rnd() % 16);
    std::vector<std::int32_t> w = s.Words();
    if (i % 2) {
      for (int k = 0; k < 50; ++k) w[rnd() % w.size()] ^= static_cast<std::int32_t>(rnd() & 0xF8);
    }
    w.resize(w.size() - (rnd() % 7));
    blocks.push_back(w);
  }
  const std::int32_t positions[][2] = {{1, 0}, {0, 1}, {0, 0}, {1, 1}, {2, 3}, {-1, 0}, {0, 9}};
  int made = 0;  // conversions that gave an interferogram to check
  for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
    const auto& w = blocks[bi];
    const auto& pos = positions[bi % std::size(positions)];
    SCOPED_TRACE(bi);
    for (std::int32_t type : {1, 8}) {
      std::int32_t status = 0;
      Igram* ig = Convert(w, type, 2, &status, pos[0], pos[1]);
      if (ig) {
        ++made;
        EXPECT_GE(ig->GetSize(), 55u);
        EXPECT_LE(ig->GetSize(), w.size() / 8);
        for (const WrittenKey& k : kWrittenKeys) {
          if (!k.isDouble) continue;
          double v = 0;
          ASSERT_EQ(meta->GetStatusDouble(k.key, &v), 0);
          ASSERT_TRUE(std::isfinite(v)) << std::hex << k.key;
        }
        for (double v : Read(ig).v) ASSERT_TRUE(std::isfinite(v));
        ig->Release();
      }
      for (std::int32_t mode : {0, 1, 2}) {
        VelCurve* vc = ic.MakeVelCurve(mode);
        ASSERT_NE(vc, nullptr);
        EXPECT_LE(vc->GetSize(), static_cast<std::uint32_t>(IgramCreator::kVelCurveCapacity));
        vc->Release();
      }
    }
  }
  EXPECT_GT(made, 0) << "no block made an interferogram: the checks above never ran";
  // A conversion that fails before decoding leaves no crossings of an
  // earlier scan behind for its velocity curve.
  std::int32_t status = 0;  // found again after the garbage
  Igram* ig = Convert(IgcMakeScan(IgcScanShape{}).Words(), 1, 2, &status);
  ASSERT_NE(ig, nullptr);
  ig->Release();
  ASSERT_GT(ic.GetCrossings().Count(), 100);
  EXPECT_EQ(ic.CreateIgram(nullptr, nullptr, nullptr), nullptr);
  VelCurve* vc = ic.MakeVelCurve(0);
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(vc->GetSize(), 0u);
  vc->Release();
}

// --- the filter task ----------------------------------------------------------

class IgramCreatorTaskTest : public ::testing::Test {
 protected:
  struct Reply {
    std::int32_t status = -1;
    GenericData* result = nullptr;  // one reference for the test
    Filter* filter = nullptr;
  };

  // Posts one request for the block and waits for the reply.
  Reply Request(GenericData* source, MetaVals* meta, ScanInfo* si) {
    Reply r;
    if (source) source->AddRef();
    EXPECT_EQ(ic.PostMsg(new DFilterMsg(&replies, source, nullptr, nullptr, meta, si)), 0);
    auto* reply = dynamic_cast<DFilterMsg*>(ProcTakeMsg(replies, 20000));
    EXPECT_NE(reply, nullptr);
    if (!reply) return r;
    EXPECT_EQ(reply->m_nId, FILTER_MSG_DONE);
    r.status = reply->m_lParam;
    r.filter = reply->m_pFilter;
    r.result = reply->TakeResult();
    reply->Release();
    return r;
  }

  static RawHwData* Block(const std::vector<std::int32_t>& w, std::int32_t scanNum) {
    RawHwData* raw = RawHwDataAllocator::Instance().Alloc(static_cast<std::int32_t>(w.size()));
    if (!raw) return nullptr;
    raw->SetChannelPositions(1, 0);
    raw->SetFromWords(w.data(), static_cast<std::uint32_t>(w.size()));
    raw->SetScanNum(scanNum);
    return raw;
  }

  IgramCreator ic;
  DQueue replies;
};

TEST_F(IgramCreatorTaskTest, RepliesCarryTheInterferogramAndTheCenterburstStatus) {
  const std::vector<std::int32_t> good = ToWords(EmulatorBlocks::Block(0));
  // The same scan with the IR signal a hundred times weaker.
  std::vector<std::int32_t> weak = good;
  for (std::size_t i = 0; i < weak.size(); i += 2)
    weak[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>((weak[i] >> 8) / 100) << 8 |
                                        (static_cast<std::uint32_t>(weak[i]) & 0xFFu));

  struct Step {
    const std::vector<std::int32_t>* words;
    std::int32_t status;
  };
  const Step steps[] = {{&good, 0}, {&weak, 0x1001}, {&weak, 0},      {&weak, 0},
                        {&weak, 0}, {&weak, 0x1001}, {&good, 0x1002}, {&good, 0}};
  std::int32_t scanNum = 100;
  for (const Step& s : steps) {
    SCOPED_TRACE(scanNum);
    RawHwData* raw = Block(*s.words, scanNum);
    MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1);
    ScanInfo* si = ScanInfoAllocator::Instance().Alloc(0);
    ASSERT_TRUE(raw && meta && si);
    meta->SetSettingInt(MKEY_HW_INSTR_TYPE, 1);
    const Reply r = Request(raw, meta, si);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.filter, &ic);
    ASSERT_NE(r.result, nullptr);
    EXPECT_EQ(r.result->GetType(), DATATYPE_IGRAM);
    EXPECT_GE(r.result->GetSize(), 4000u);
    r.result->Release();
    // The velocity curve went into the scan, numbered like the block.
    ASSERT_EQ(si->GetSourceCount(), 1);
    GenericData* vc = si->GetSource(0);
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(vc->GetType(), DATATYPE_VELCURVE);
    EXPECT_EQ(vc->GetScanNum(), scanNum);
    EXPECT_GT(vc->GetSize(), 2000u);
    EXPECT_EQ(raw->GetRefCount(), 1);
    si->Release();
    meta->Release();
    raw->Release();
    ++scanNum;
  }
}

TEST_F(IgramCreatorTaskTest, BadRequestsAreAnsweredWithoutResult) {
  TraceCapture trace;
  RawIgram* notRaw = RawIgramAllocator::Instance().Alloc(4);
  ASSERT_NE(notRaw, nullptr);
  Reply r = Request(notRaw, nullptr, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.result, nullptr);
  EXPECT_EQ(trace.Count("IgramCreator: Bad data type (source)\n"), 1);
  notRaw->Release();

  r = Request(nullptr, nullptr, nullptr);
  EXPECT_EQ(r.result, nullptr);
  EXPECT_EQ(trace.Count("IgramCreator: Bad pointer\n"), 1);

  // A block too short for an interferogram: no result, but its (empty)
  // velocity curve still goes into the scan.
  RawHwData* raw = Block(std::vector<std::int32_t>(40, 0x1208), 7);
  ScanInfo* si = ScanInfoAllocator::Instance().Alloc(0);
  ASSERT_TRUE(raw && si);
  r = Request(raw, nullptr, si);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.result, nullptr);
  EXPECT_EQ(trace.Count("IgramCreator: Error in conversion\n"), 1);
  ASSERT_EQ(si->GetSourceCount(), 1);
  EXPECT_EQ(si->GetSource(0)->GetType(), DATATYPE_VELCURVE);
  si->Release();
  raw->Release();
}

// Once the working arrays have grown and the pools hold an Igram and a
// VelCurve, a conversion takes nothing from the heap.
TEST_F(IgramCreatorTest, WarmConversionsDoNotAllocate) {
  if (!DataAllocCounter::Works()) GTEST_SKIP() << "allocation counting unavailable";
  // Free objects left in the pools by earlier tests of this process may be
  // too small and be grown in turn; start from empty pools.
  for (Allocator* pool : {static_cast<Allocator*>(&IgramAllocator::Instance()),
                          static_cast<Allocator*>(&VelCurveAllocator::Instance())}) {
    ASSERT_EQ(ProcObjectsInUse(*pool), 0) << pool->GetName();
    pool->DeleteAll();
  }
  const std::vector<std::int32_t> a = ToWords(EmulatorBlocks::Block(0));
  const std::vector<std::int32_t> b = ToWords(EmulatorBlocks::Block(1));
  Igram* ig = Convert(a, 1, -1);
  ASSERT_NE(ig, nullptr);
  ig->Release();
  VelCurve* vc = ic.MakeVelCurve(1);
  ASSERT_NE(vc, nullptr);
  vc->Release();
  RawHwData second(static_cast<std::int32_t>(b.size()));
  second.SetFromWords(b.data(), static_cast<std::uint32_t>(b.size()));
  second.SetChannelPositions(1, 0);

  DataAllocCounter count;
  for (RawHwData* r : {&second, raw.get()}) {
    ig = ic.CreateIgram(r, meta.get(), nullptr);
    ASSERT_NE(ig, nullptr);
    ig->Release();
    vc = ic.MakeVelCurve(ic.GetDirection() ? 1 : 2);
    ASSERT_NE(vc, nullptr);
    vc->Release();
  }
  EXPECT_EQ(count.Count(), 0);
}

// The usual interleaving (laser odd, IR even) is unpacked in one pass; the
// same scan behind one more word, with the channels at 2 and 1, takes the
// channel-by-channel way. Both must give the same interferogram, figures
// and velocity curve, for either filter and detector, with the centerburst
// of either sign, early or late in the scan.
TEST_F(IgramCreatorTest, OnePassUnpackingMatchesChannelByChannel) {
  for (const double cb : {700.3, 1530.6}) {
    for (const double amplitude : {3.0e6, -2.5e6}) {
      IgcScanShape shape;
      shape.cbSample = cb;
      shape.irAmplitude = amplitude;
      std::vector<std::int32_t> w = IgcMakeScan(shape).Words();
      if (w.size() % 8 == 7) w.pop_back();  // the same capacity either way
      std::vector<std::int32_t> shifted{0x1200};
      shifted.insert(shifted.end(), w.begin(), w.end());
      for (const std::int32_t type : {1, 8}) {
        for (const std::int32_t detector : {1, 2}) {
          SCOPED_TRACE(testing::Message() << "cb " << cb << " amplitude " << amplitude << " type " << type
                                          << " detector " << detector);
          std::int32_t status[2] = {};
          Points pts[2];
          std::vector<std::int32_t> curve[2];
          std::vector<double> figures[2];
          for (int k = 0; k < 2; ++k) {
            Igram* ig = k == 0 ? Convert(w, type, detector, &status[k], 1, 0)
                               : Convert(shifted, type, detector, &status[k], 2, 1);
            ASSERT_NE(ig, nullptr);
            pts[k] = Read(ig);
            ig->Release();
            VelCurve* vc = ic.MakeVelCurve(ic.GetDirection() ? 1 : 2);
            ASSERT_NE(vc, nullptr);
            curve[k] = DataObjValues<std::int32_t>(*vc);
            vc->Release();
            for (const WrittenKey& key : kWrittenKeys)
              figures[k].push_back(key.isDouble ? StatusDouble(*meta, key.key) : StatusInt(*meta, key.key));
          }
          EXPECT_GT(pts[0].v.size(), 100u);
          EXPECT_EQ(status[0], status[1]);
          EXPECT_EQ(pts[0].v, pts[1].v);
          EXPECT_EQ(pts[0].x, pts[1].x);
          EXPECT_EQ(curve[0], curve[1]);
          EXPECT_EQ(figures[0], figures[1]);
        }
      }
    }
  }
}

}  // namespace
