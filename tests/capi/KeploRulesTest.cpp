// Pure rules of the flat interface: ratio spectra, range copies, point
// counts and reject names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <nalto/mKeplo.h>

#include "KeploInstrument.h"

namespace nalto {
namespace {

TEST(KeploRatioTest, AbsorbanceAndTransmittanceEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double a, b;
    std::int32_t mode;
    double expected;
  } cases[] = {
      {1.0, 0.0, 2, 5.0},  // b = 0 over a = 1: -log10(0.00001)
      {0.0, 1.0, 2, 5.0},  // a = 0 counts as the low bound
      {1.0, 1.0, 2, 0.0},
      {1.0, 1e9, 2, -5.0},  // clamped at 100000
      {2.0, 1.0, 2, -std::log10(0.5)},
      {nan, 1.0, 2, 5.0},  // NaN never passes the clamps
      {1.0, nan, 2, 5.0},
      {inf, 1.0, 2, 5.0},
      {2.0, 1.0, 128, 50.0},
      {2.0, 1.0, 129, 50.0},
      {1e-6, 1.0, 128, 0.00001},  // a below the floor
      {1.0, 1e-6, 129, 0.00001},
      {nan, 1.0, 128, 0.00001},
      {1.0, nan, 129, 0.00001},
      {2.0, 1.0, 7, 0.0},  // unknown mode
  };
  for (const Case& c : cases) {
    double out = -99.0;
    KeploInstrument::RatioSpectrum(&c.a, &c.b, &out, 1, c.mode);
    EXPECT_DOUBLE_EQ(out, c.expected) << "a=" << c.a << " b=" << c.b << " mode=" << c.mode;
  }
}

TEST(KeploRatioTest, RejectAndStateNames) {
  EXPECT_STREQ(KeploInstrument::RejectName(0x10001), "Shift");
  EXPECT_STREQ(KeploInstrument::RejectName(0x10002), "TooFewPts");
  EXPECT_STREQ(KeploInstrument::RejectName(0x10007), "EarlyShift");
  EXPECT_STREQ(KeploInstrument::RejectName(0x10008), "8");
  EXPECT_STREQ(KeploInstrument::RejectName(0x1000A), "A");
  EXPECT_STREQ(KeploInstrument::RejectName(0x1000F), "F");
  EXPECT_STREQ(KeploInstrument::RejectName(0x10010), "Unstable");
  EXPECT_EQ(KeploInstrument::RejectName(0x10000), nullptr);
  EXPECT_EQ(KeploInstrument::RejectName(0x10011), nullptr);
  EXPECT_STREQ(KeploInstrument::StateName(4), "Error");
  EXPECT_STREQ(KeploInstrument::StateName(5), "DataTrans");
}

TEST(KeploRatioTest, RangePointsValidatesTheResolution) {
  EXPECT_EQ(KeploInstrument::RangePoints(400.0, 4000.0, 4), 1801);
  EXPECT_EQ(KeploInstrument::RangePoints(4000.0, 400.0, 8), 901);
  EXPECT_EQ(KeploInstrument::RangePoints(1000.0, 1000.0, 16), 1);
  EXPECT_EQ(KeploInstrument::RangePoints(400.0, 4000.0, 0), -1);
  EXPECT_EQ(KeploInstrument::RangePoints(400.0, 4000.0, 1), -1);
  EXPECT_EQ(KeploInstrument::RangePoints(std::nan(""), 4000.0, 4), -1);
}

// A single beam of n points over [x0, x1] holding value = index.
SBeam* MakeBeam(mKeplo& instrument, std::int32_t n, double x0, double x1) {
  auto* beam = static_cast<SBeam*>(instrument.AllocDataObject(DATATYPE_SBEAM, static_cast<std::uint32_t>(n)));
  if (!beam) return nullptr;
  void* data = nullptr;
  if (beam->LockForWrite(&data) != 0) return beam;
  for (std::int32_t i = 0; i < n; ++i) static_cast<double*>(data)[i] = i;
  beam->UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(n));
  beam->SetXRange(x0, x1);
  beam->SetResolution(4);
  return beam;
}

TEST(KeploRangeTest, CopiesTheRangeInEitherDirection) {
  mKeplo instrument;
  SBeam* beam = MakeBeam(instrument, 11, 1000.0, 2000.0);  // 100 cm-1 per point
  ASSERT_NE(beam, nullptr);
  std::vector<double> out(11, -1.0);
  double first = 0, last = 0;
  std::int32_t res = 0;
  EXPECT_EQ(KeploInstrument::CopyRange(beam, 1190.0, 1420.0, out.data(), 11, &first, &last, &res, nullptr),
            3);
  EXPECT_EQ(out[0], 2.0);
  EXPECT_EQ(out[2], 4.0);
  EXPECT_DOUBLE_EQ(first, 1200.0);
  EXPECT_DOUBLE_EQ(last, 1400.0);
  EXPECT_EQ(res, 4);
  // Descending when start > end.
  EXPECT_EQ(KeploInstrument::CopyRange(beam, 1400.0, 1200.0, out.data(), 11, &first, &last, nullptr, nullptr),
            3);
  EXPECT_EQ(out[0], 4.0);
  EXPECT_EQ(out[2], 2.0);
  EXPECT_DOUBLE_EQ(first, 1400.0);
  // Clamped to the axis; a null array only counts.
  EXPECT_EQ(KeploInstrument::CopyRange(beam, 0.0, 1e9, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 11);
  beam->Release();
}

TEST(KeploRangeTest, NeverCopiesPastTheCallersArray) {
  mKeplo instrument;
  SBeam* beam = MakeBeam(instrument, 11, 1000.0, 2000.0);
  ASSERT_NE(beam, nullptr);
  std::vector<double> out(4, -1.0);
  out.push_back(-42.0);  // sentinel behind the caller's length
  EXPECT_EQ(
      KeploInstrument::CopyRange(beam, 1000.0, 2000.0, out.data(), 4, nullptr, nullptr, nullptr, nullptr),
      -9);
  EXPECT_EQ(out[4], -42.0);
  EXPECT_EQ(out[0], -1.0);  // nothing copied on -9
  beam->Release();
}

TEST(KeploRangeTest, DegenerateAxesAreSafe) {
  mKeplo instrument;
  // All points at one x: no division by zero, the first point.
  SBeam* flat = MakeBeam(instrument, 5, 1500.0, 1500.0);
  ASSERT_NE(flat, nullptr);
  double v = -1.0, first = 0.0;
  EXPECT_EQ(KeploInstrument::CopyRange(flat, 1000.0, 1000.0, &v, 1, &first, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(first, 1500.0);
  flat->Release();
  // An empty object copies nothing and indexes nothing.
  auto* empty = static_cast<SBeam*>(instrument.AllocDataObject(DATATYPE_SBEAM, 8));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(KeploInstrument::CopyRange(empty, 1000.0, 2000.0, &v, 1, nullptr, nullptr, nullptr, nullptr), 0);
  empty->Release();
}

}  // namespace
}  // namespace nalto
