/*
 * Checks the data object types through the common GenericData interface and through the calls that
 * only some types have. Most tests run a table of rows in a loop, with SCOPED_TRACE marking the
 * row, so a new case is usually one new line. Data goes in through DataObjFill or a write lock and
 * comes back through a read lock, DataObjValues or a statistics call; each successful lock is
 * paired with an unlock. Objects held by DataRef need no explicit Release(), while raw pointers
 * from the factory and pools are released by hand. The last test runs several readers against one
 * writer on a single shared Igram.
 */
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DataObjTestSupport.h"
#include "DataObjectFactory.h"
#include <nalto/DataTypes.h>
#include <nalto/Igram.h>
#include "DataAllocators.h"
#include <nalto/MetaVals.h>
#include <nalto/MiniSBeam.h>
#include <nalto/RawEncoder.h>
#include <nalto/RawHwData.h>
#include <nalto/RawIgram.h>
#include <nalto/RawLaser.h>
#include <nalto/SBeam.h>
#include <nalto/ScanInfo.h>
#include <nalto/Spectrum.h>
#include "TraceCapture.h"
#include <nalto/VelCurve.h>

using namespace nalto;

namespace {

using Maker = std::function<GenericData*(std::int32_t)>;

}  // namespace

// ---- identity -------------------------------------------------------------

TEST(DataObjectTypes, IdentityOfEveryType) {
  // The table pins type codes, names and element sizes as literals, so changing one in a class
  // fails here even if that class stays consistent with itself.
  struct Row {
    Maker make;
    std::uint32_t type;
    const char* name;
    const char* shortName;
    std::int32_t elementSize;
  };
  const Row rows[] = {
      {[](std::int32_t n) { return new RawHwData(n); }, 0x0001, "RawHwData", "Raw", 4},
      {[](std::int32_t n) { return new RawIgram(n); }, 0x0002, "RawIgram", "RawIgm", 4},
      {[](std::int32_t n) { return new RawLaser(n); }, 0x0004, "Laser", "Las", 4},
      {[](std::int32_t n) { return new RawEncoder(n); }, 0x0008, "Encoder", "Enc", 4},
      {[](std::int32_t n) { return new Igram(n); }, 0x0010, "Igram", "Igm", 8},
      {[](std::int32_t n) { return new VelCurve(n); }, 0x0040, "VelCurve", "Vel", 4},
      {[](std::int32_t n) { return new SBeam(n); }, 0x0100, "SBeam", "Sbm", 8},
      {[](std::int32_t n) { return new MiniSBeam(n); }, 0x0200, "MiniSBeam", "MiniSbm", 8},
      {[](std::int32_t n) { return new Spectrum(n); }, 0x0400, "Spectrum", "Spec", 8},
      {[](std::int32_t n) { return new ScanInfo(n); }, 0x8000, "ScanInfo", "SInf", 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Capacity and size are separate: a new object has room for 7 elements but holds 0.
    DataRef<GenericData> obj(r.make(7));
    EXPECT_EQ(obj->GetType(), r.type);
    EXPECT_STREQ(obj->GetName(), r.name);
    EXPECT_STREQ(obj->GetShortName(), r.shortName);
    EXPECT_EQ(obj->GetElementSize(), r.elementSize);
    EXPECT_EQ(obj->GetFormatVersion(), 1);
    EXPECT_EQ(obj->GetCapacity(), 7u);
    EXPECT_EQ(obj->GetSize(), 0u);
    // A negative capacity makes an empty object, not a huge one.
    DataRef<GenericData> none(r.make(-5));
    EXPECT_EQ(none->GetCapacity(), 0u);
  }
}

// ---- guard words ------------------------------------------------------------

TEST(DataObjectTypes, GuardWordsReportDamageAtDestruction) {
  // prefix is the name used in the trace message, which can differ from GetName(): RawLaser
  // reports itself as "Laser" there and RawEncoder as "Encoder".
  struct Row {
    Maker make;
    const char* prefix;
  };
  const Row rows[] = {
      {[](std::int32_t n) { return new RawLaser(n); }, "RawLaser"},
      {[](std::int32_t n) { return new RawEncoder(n); }, "RawEncoder"},
      {[](std::int32_t n) { return new Igram(n); }, "Igram"},
      {[](std::int32_t n) { return new VelCurve(n); }, "VelCurve"},
      {[](std::int32_t n) { return new ScanInfo(n); }, "ScanInfo"},
  };
  // kBoth makes sure that a report about one end does not suppress the report about the other.
  enum Damage { kNone, kStart, kEnd, kBoth };
  for (const Row& r : rows) {
    for (Damage damage : {kNone, kStart, kEnd, kBoth}) {
      SCOPED_TRACE(std::string(r.prefix) + " damage " + std::to_string(damage));
      const std::string start = std::string(r.prefix) + ": Data buffer corrupted at start\n";
      const std::string end = std::string(r.prefix) + ": Data buffer corrupted at end\n";
      // The capture has to exist before Release() below, because the messages are written while
      // the object is being destroyed.
      TraceCapture trace;
      {
        // ScanInfo is made with capacity 0, so its end guard starts right at the data pointer. The
        // guards must work even with no elements between them.
        GenericData* obj = r.make(r.prefix == std::string("ScanInfo") ? 0 : 5);
        void* p = nullptr;
        ASSERT_EQ(obj->LockForWrite(&p), 0);
        auto* bytes = static_cast<unsigned char*>(p);
        const std::size_t elem = static_cast<std::size_t>(obj->GetElementSize());
        // Fill every element: writes inside the buffer must not count.
        std::memset(bytes, 0xEE, obj->GetCapacity() * elem);
        // The start guard lies one element before the data: 4 bytes back for the 32-bit types, 8
        // for Igram. XOR changes the byte whatever value the guard holds.
        if (damage == kStart || damage == kBoth) bytes[-static_cast<std::ptrdiff_t>(elem)] ^= 1;
        // This hits the fourth byte after the last element. For an Igram of 5 elements that is
        // byte 5 * 8 + 3 = 43, with the data ending at byte 39.
        if (damage == kEnd || damage == kBoth) bytes[obj->GetCapacity() * elem + 3] ^= 0x80;
        obj->UnlockAfterWrite(DATASTATE_UNCHANGED);
        obj->Release();
      }
      // Exactly one message is expected per damaged end, and none for an intact one, so repeated
      // reports fail as well.
      EXPECT_EQ(trace.Count(start), damage == kStart || damage == kBoth ? 1 : 0);
      EXPECT_EQ(trace.Count(end), damage == kEnd || damage == kBoth ? 1 : 0);
    }
  }
}

// ---- self-test patterns ---------------------------------------------------

TEST(DataObjectTypes, SelfTestPatterns) {
  // step is the increment the type's self-test expects between neighbouring values, starting from
  // 0. With 0 the type accepts any content.
  struct Row {
    const char* name;
    Maker make;
    bool isDouble;
    int step;  // 0: always true
  };
  const Row rows[] = {
      {"RawIgram", [](std::int32_t n) { return new RawIgram(n); }, false, 3},
      {"RawLaser", [](std::int32_t n) { return new RawLaser(n); }, false, 6},
      {"Igram", [](std::int32_t n) { return new Igram(n); }, true, 6},
      {"SBeam", [](std::int32_t n) { return new SBeam(n); }, true, 3},
      {"MiniSBeam", [](std::int32_t n) { return new MiniSBeam(n); }, true, 0},
      {"Spectrum", [](std::int32_t n) { return new Spectrum(n); }, true, 0},
      {"RawHwData", [](std::int32_t n) { return new RawHwData(n); }, false, 0},
      {"RawEncoder", [](std::int32_t n) { return new RawEncoder(n); }, false, 0},
      {"VelCurve", [](std::int32_t n) { return new VelCurve(n); }, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DataRef<GenericData> obj(r.make(16));
    EXPECT_TRUE(obj->CheckTestPattern()) << "empty";
    // Types without a pattern still get a ramp, here of step 5, so that the two damaged fills
    // below can show they are accepted as well.
    const int step = r.step == 0 ? 5 : r.step;
    // Writes 16 ramp values and shifts the one at wrongAt; -1 matches no index and leaves the ramp
    // intact. With step 3 and wrongAt 15, the last integer is 46 instead of 45.
    auto fill = [&](int wrongAt) {
      if (r.isDouble) {
        std::vector<double> v(16);
        for (int i = 0; i < 16; ++i) v[i] = step * i + (i == wrongAt ? 0.5 : 0.0);
        DataObjFill(*obj, v);
      } else {
        std::vector<std::int32_t> v(16);
        for (int i = 0; i < 16; ++i) v[i] = step * i + (i == wrongAt ? 1 : 0);
        DataObjFill(*obj, v);
      }
    };
    fill(-1);
    EXPECT_TRUE(obj->CheckTestPattern());
    // The first and last positions are the ones a loop with a wrong bound would skip.
    fill(15);
    EXPECT_EQ(obj->CheckTestPattern(), r.step == 0) << "last value off the ramp";
    fill(0);
    EXPECT_EQ(obj->CheckTestPattern(), r.step == 0) << "first value off the ramp";
  }
}

// ---- Igram: normalized copy -----------------------------------------------

TEST(IgramData, ReadAccessYieldsTheSumDividedBySourceCount) {
  DataRef<Igram> igm(new Igram(4));
  DataObjFill<double>(*igm, {3, 6, 9, -12});
  EXPECT_EQ(igm->GetDataPtrMode(), DATAPTR_NORMALIZED);

  // One source: the data itself.
  igm->CountSource();
  void* p = nullptr;
  ASSERT_EQ(igm->LockForRead(&p), 0);
  double* xAxis = nullptr;
  ASSERT_EQ(igm->GetXAxis(&xAxis), 0);
  ASSERT_NE(xAxis, nullptr);
  // This address is kept as the identity of the sum buffer. Later reads compare against it to tell
  // whether they got the sum or a separate copy.
  void* raw = p;
  igm->UnlockAfterRead(DATASTATE_UNCHANGED);

  // Two more calls make three sources, so the stored {3, 6, 9, -12} reads as {1, 2, 3, -4}.
  igm->CountSource();
  igm->CountSource();
  EXPECT_EQ(DataObjValues<double>(*igm), (std::vector<double>{1, 2, 3, -4}));
  ASSERT_EQ(igm->LockForRead(&p), 0);
  // The quotient lives in another buffer, so the sum is not overwritten and can be divided again
  // when the count changes.
  EXPECT_NE(p, raw);
  igm->UnlockAfterRead(DATASTATE_UNCHANGED);

  // A write makes the next read recompute, whatever its size.
  DataObjFill<double>(*igm, {30, 60, 90, 120});
  EXPECT_EQ(DataObjValues<double>(*igm), (std::vector<double>{10, 20, 30, 40}));
  // Only one value changes and the size stays 4, so the copy cannot be judged current by its size.
  // The new first value reads as -3 / 3 = -1.
  void* w = nullptr;
  ASSERT_EQ(igm->LockForWrite(&w), 0);
  static_cast<double*>(w)[0] = -3;
  igm->UnlockAfterWrite(DATASTATE_VALID);
  EXPECT_EQ(DataObjValues<double>(*igm), (std::vector<double>{-1, 20, 30, 40}));
  DataObjFill<double>(*igm, {30, 60, 90});
  EXPECT_EQ(DataObjValues<double>(*igm), (std::vector<double>{10, 20, 30}));

  // So does a further source counted after the copy was made.
  igm->CountSource();
  // No data was written since the last read; only the divisor went from 3 to 4, giving 30 / 4 =
  // 7.5.
  EXPECT_EQ(DataObjValues<double>(*igm), (std::vector<double>{7.5, 15, 22.5}));

  // Raw mode yields the sum.
  igm->SetDataPtrMode(DATAPTR_RAW);
  EXPECT_EQ(DataObjValues<double>(*igm), (std::vector<double>{30, 60, 90}));
  // Raw mode must hand out the same buffer as the single-source read above, not a copy with equal
  // values.
  ASSERT_EQ(igm->LockForRead(&p), 0);
  EXPECT_EQ(p, raw);
  igm->UnlockAfterRead(DATASTATE_UNCHANGED);
}

TEST(IgramData, UnknownDataPtrModeRefusesAndGivesTheLockBack) {
  DataRef<Igram> igm(new Igram(2));
  DataObjFill<double>(*igm, {1, 2});
  igm->SetDataPtrMode(3);
  // A non-null start value lets the nullptr check below prove that the refused call cleared the
  // pointer.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(igm->LockForRead(&p), -1);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(igm->LockForRead(nullptr), -1);
  // Another thread can take the data lock: it was not kept.
  int otherResult = -9;
  // The check runs on a second thread because the same thread could re-enter a recursive lock and
  // hide one that was kept. otherResult starts at -9, so it cannot pass unless the lock call
  // stored 0.
  std::thread other([&] {
    void* q = nullptr;
    otherResult = igm->LockForWrite(&q);
    if (otherResult == 0) igm->UnlockAfterWrite(DATASTATE_UNCHANGED);
  });
  other.join();
  EXPECT_EQ(otherResult, 0);
  EXPECT_EQ(igm->GetXAxis(nullptr), -1);
}

// ---- Igram: statistics ------------------------------------------------------

TEST(IgramData, StatisticsPickTheLargerExtremumAndTiesGoToTheMinimum) {
  // right counts the points from the peak to the end with the peak included, which is size minus
  // peakAt: 3 - 1 = 2 in the first row and 4 - 0 = 4 in the third.
  struct Row {
    std::vector<double> d;
    double min, max, peak;
    int minAt, maxAt, peakAt, right;
  };
  // The peak is chosen by magnitude. In the first row -5 and 5 tie and the minimum wins; in the
  // second, 6 beats -5.
  const Row rows[] = {
      {{1, -5, 5}, -5, 5, -5, 1, 2, 1, 2},
      {{1, -5, 6}, -5, 6, 6, 1, 2, 2, 1},
      {{2, 2, -1, 2}, -1, 2, 2, 2, 0, 0, 4},  // first occurrence of the maximum
      {{-3, -3}, -3, -3, -3, 0, 0, 0, 2},
  };
  for (const Row& r : rows) {
    DataRef<Igram> igm(new Igram(8));
    DataObjFill(*igm, r.d);
    IgramStats s{};
    // The second argument true asks for the raw sum, so the source count plays no part in these
    // rows.
    ASSERT_EQ(igm->GetStats(&s, true), 0);
    EXPECT_EQ(s.minValue, r.min);
    EXPECT_EQ(s.minIndex, r.minAt);
    EXPECT_EQ(s.maxValue, r.max);
    EXPECT_EQ(s.maxIndex, r.maxAt);
    EXPECT_EQ(s.peakValue, r.peak);
    EXPECT_EQ(s.peakIndex, r.peakAt);
    EXPECT_EQ(s.pointsToRight, r.right);
  }
  DataRef<Igram> igm(new Igram(1));
  EXPECT_EQ(igm->GetStats(nullptr, true), -1);
}

TEST(IgramData, DcOffsetIsTheMeanOfTheFiftyPointsBeforeTheLastFive) {
  // d[i] = i: the mean of indices lo .. n - 6.
  struct Row {
    // On the ramp d[i] = i the mean is half the sum of the first and last index used, so a window
    // shifted by one point changes the result by 1.
    int n;
    double dc;
  };
  const Row rows[] = {
      {100, (45 + 94) / 2.0},  // 50 points: 45 .. 94
      {55, (0 + 49) / 2.0},    // exactly 50 points: 0 .. 49
      {20, (0 + 14) / 2.0},    // fewer: the points 0 .. 14
      {6, 0.0},                // the single point 0
      {5, 0.0},                // none
      {0, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    // The capacity is 100 in every row and only the size varies, which shows that the window is
    // placed from the size.
    DataRef<Igram> igm(new Igram(100));
    std::vector<double> d(r.n);
    for (int i = 0; i < r.n; ++i) d[i] = i;
    DataObjFill(*igm, d);
    IgramStats s{};
    ASSERT_EQ(igm->GetStats(&s, true), 0);
    EXPECT_DOUBLE_EQ(s.dcOffset, r.dc);
  }
}

TEST(IgramData, StatisticsFollowTheReadModeUnlessRawIsAsked) {
  DataRef<Igram> igm(new Igram(3));
  DataObjFill<double>(*igm, {4, -10, 2});
  igm->CountSource();
  igm->CountSource();
  IgramStats normalized{};
  IgramStats raw{};
  // With two sources the minimum -10 reads as -5, while the raw statistics keep -10.
  ASSERT_EQ(igm->GetStats(&normalized, false), 0);
  ASSERT_EQ(igm->GetStats(&raw, true), 0);
  EXPECT_EQ(normalized.peakValue, -5.0);
  EXPECT_EQ(raw.peakValue, -10.0);
  // An unknown mode makes the normalized statistics fail like LockForRead does, but the raw ones
  // do not depend on the mode.
  igm->SetDataPtrMode(7);
  EXPECT_EQ(igm->GetStats(&normalized, false), -1);
  EXPECT_EQ(igm->GetStats(&raw, true), 0);
}

// ---- VelCurve statistics --------------------------------------------------------

namespace {

// The slots every record carries whatever the curve.
void ExpectFixedSlots(const VelCurveStats& s) {
  // The caller fills the record with 0x5A bytes first, so these checks also prove that GetStats()
  // writes the reserved slots instead of leaving them alone.
  EXPECT_EQ(s.reserved2, -1);
  EXPECT_EQ(s.reserved3, 0);
  EXPECT_EQ(s.reserved4, 0);
  EXPECT_EQ(s.reserved6, -1);
  EXPECT_EQ(s.reserved8, 0);
  EXPECT_EQ(s.reserved15, 0);
  EXPECT_EQ(s.reservedDouble, -1.0);
  for (std::int32_t v : s.reserved18) EXPECT_EQ(v, 0);
}

}  // namespace

TEST(VelCurveData, StatisticsOfTheRampBeforeTheMaximum) {
  // r is found by walking back from the first maximum while the values do not rise. In {5, 3, 4,
  // 6, 9, 2} the walk goes 9, 6, 4, 3 and stops before 5, so r = 1. The seg columns, p2p and mean
  // then cover indices 0 to r: the values 5 and 3, with mean 4.
  struct Row {
    std::vector<std::int32_t> v;
    std::int32_t max, maxAt, r, segMax, segMaxAt, segMin, segMinAt, p2p, mean;
  };
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  // Peak-to-peak is a 32-bit difference that wraps. The empty curve keeps the search start values,
  // and kMin - kMax wraps to 1. The last row's expected value is computed unsigned because the
  // signed subtraction would overflow.
  const Row rows[] = {
      {{5, 3, 4, 6, 9, 2}, 9, 4, 1, 5, 0, 3, 1, 2, 4},
      {{}, kMin, -1, -1, kMin, -1, kMax, -1, 1, 0},   // peak-to-peak wraps
      {{1, 2, 3}, 3, 2, 0, 1, 0, 1, 0, 0, 1},         // rising to the end: R = 0
      {{9, 1, 9}, 9, 0, 0, 9, 0, 9, 0, 0, 9},         // first maximum wins
      {{7, 5, 5, 8}, 8, 3, 1, 7, 0, 5, 1, 2, 6},      // equal neighbours continue the walk
      {{-4, -7, -3}, -3, 2, 1, -4, 0, -7, 1, 3, -5},  // mean truncates toward zero
      {{kMin, kMin}, kMin, 0, 0, kMin, 0, kMin, 0, 0, kMin},
      {{kMax, kMin, -1, kMax}, kMax, 0, 0, kMax, 0, kMax, 0, 0, kMax},
      {{kMin, kMax}, kMax, 1, 0, kMin, 0, kMin, 0, 0, kMin},
      {{3, kMin, kMax}, kMax, 2, 1, 3, 0, kMin, 1, static_cast<std::int32_t>(3u - 0x80000000u), -1073741822},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.v));
    DataRef<VelCurve> vel(new VelCurve(8));
    DataObjFill(*vel, row.v);
    VelCurveStats s;
    std::memset(&s, 0x5A, sizeof s);
    ASSERT_EQ(vel->GetStats(&s), 0);
    EXPECT_EQ(s.maxValue, row.max);
    EXPECT_EQ(s.maxIndex, row.maxAt);
    EXPECT_EQ(s.rampStart, row.r);
    // For an empty curve r is -1, which makes this 0 points.
    EXPECT_EQ(s.rampPoints, row.r + 1);
    EXPECT_EQ(s.rampMax, row.segMax);
    EXPECT_EQ(s.rampMaxIndex, row.segMaxAt);
    EXPECT_EQ(s.rampMin, row.segMin);
    EXPECT_EQ(s.rampMinIndex, row.segMinAt);
    EXPECT_EQ(s.rampPeakToPeak, row.p2p);
    EXPECT_EQ(s.rampMean, row.mean);
    ExpectFixedSlots(s);
  }
  DataRef<VelCurve> vel(new VelCurve(1));
  EXPECT_EQ(vel->GetStats(nullptr), -1);
}

TEST(VelCurveData, RecordLayoutIsTwentyTwoSlots) {
  // Slots are 4 bytes wide. The double takes slots 16 and 17, so reserved18 begins at slot 18 and
  // its element 3 is slot 21, the last of the 22.
  VelCurveStats s{};
  const auto* base = reinterpret_cast<const char*>(&s);
  EXPECT_EQ(reinterpret_cast<const char*>(&s.rampStart) - base, 5 * 4);
  EXPECT_EQ(reinterpret_cast<const char*>(&s.rampMean) - base, 14 * 4);
  EXPECT_EQ(reinterpret_cast<const char*>(&s.reservedDouble) - base, 16 * 4);
  EXPECT_EQ(reinterpret_cast<const char*>(&s.reserved18[3]) - base, 21 * 4);
}

// ---- x axis of single beams and spectra -----------------------------------------

namespace {

// The axis methods are called on the concrete classes, so each is wrapped in a function taking
// GenericData. That lets one test body run over all three types.
struct AxisOps {
  const char* name;
  std::function<GenericData*(std::int32_t)> make;
  std::function<void(GenericData&, double, double)> setRange;
  std::function<std::int32_t(GenericData&, double)> toIndex;
  std::function<double(GenericData&, std::int32_t)> xAt;
  std::function<double(GenericData&, double)> valueAt;
  std::function<double(GenericData&, double, double)> ratioAt;
};

// The lambdas downcast with an unchecked static_cast. An object made by one AxisOps must therefore
// be passed only to the functions of that same AxisOps.
template <class T>
AxisOps OpsFor(const char* name) {
  return {name,
          [](std::int32_t n) { return new T(n); },
          [](GenericData& d, double a, double b) { static_cast<T&>(d).SetXRange(a, b); },
          [](GenericData& d, double x) { return static_cast<T&>(d).XToIndex(x); },
          [](GenericData& d, std::int32_t i) { return static_cast<T&>(d).GetXAt(i); },
          [](GenericData& d, double x) { return static_cast<T&>(d).GetValueAt(x); },
          [](GenericData& d, double a, double b) { return static_cast<T&>(d).GetRatioAt(a, b); }};
}

const AxisOps kAxisTypes[] = {OpsFor<SBeam>("SBeam"), OpsFor<MiniSBeam>("MiniSBeam"),
                              OpsFor<Spectrum>("Spectrum")};

}  // namespace

TEST(SpectralAxis, XToIndexRoundsAndClamps) {
  // n is the number of points stored, not the capacity. The index is the nearest of n evenly
  // spaced points from first to last: x = 2200 lies at 1800 / 3600 * 999 = 499.5 and rounds up to
  // 500, while 3998.3 lies at 0.47 and gives 0.
  struct Row {
    std::uint32_t n;
    double first, last, x;
    std::int32_t index;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN maps to 0. The 1e308 rows are far outside the integer range, so clamping has to come
  // before the conversion to an integer. When first equals last, an x above it gives the last
  // index, and one equal or below gives 0.
  const Row rows[] = {
      {1000, 4000, 400, 4000, 0},   {1000, 4000, 400, 400, 999},  {1000, 4000, 400, 5000, 0},
      {1000, 4000, 400, 100, 999},  {1000, 4000, 400, 2200, 500}, {1000, 4000, 400, 3998.3, 0},
      {1000, 4000, 400, 3998.1, 1}, {1000, 400, 4000, 400, 0},    {1000, 400, 4000, 4000, 999},
      {1000, 4000, 400, nan, 0},    {1000, 4000, 400, 1e308, 0},  {1000, 4000, 400, -1e308, 999},
      {1, 4000, 400, 123, 0},       {0, 4000, 400, 4000, 0},      {0, 0, 0, 5, 0},
      {10, 500, 500, 500, 0},       {10, 500, 500, 501, 9},       {10, 500, 500, 499, 0},
  };
  for (const AxisOps& ops : kAxisTypes) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(ops.name) + " n=" + std::to_string(r.n) + " x=" + std::to_string(r.x));
      DataRef<GenericData> obj(ops.make(1000));
      DataObjFill(*obj, std::vector<double>(r.n, 1.0));
      ops.setRange(*obj, r.first, r.last);
      EXPECT_EQ(ops.toIndex(*obj, r.x), r.index);
    }
  }
}

TEST(SpectralAxis, XOfAPoint) {
  for (const AxisOps& ops : kAxisTypes) {
    SCOPED_TRACE(ops.name);
    DataRef<GenericData> obj(ops.make(1000));
    DataObjFill(*obj, std::vector<double>(1000, 1.0));
    ops.setRange(*obj, 4000, 400);
    EXPECT_DOUBLE_EQ(ops.xAt(*obj, 999), 400.0);
    EXPECT_DOUBLE_EQ(ops.xAt(*obj, 0), 4000.0);
    // 1000 points have 999 gaps, so index 333 is a third of the way: 4000 - 1200 = 2800.
    EXPECT_DOUBLE_EQ(ops.xAt(*obj, 333), 4000.0 - 3600.0 * 333 / 999);
    // One point (or none): only the first x exists.
    DataObjFill(*obj, std::vector<double>(1, 1.0));
    // With a single point there are no gaps, and dividing by n - 1 would divide by zero.
    EXPECT_DOUBLE_EQ(ops.xAt(*obj, 0), 4000.0);
    DataObjFill(*obj, std::vector<double>());
    EXPECT_DOUBLE_EQ(ops.xAt(*obj, 0), 4000.0);
  }
}

TEST(SpectralAxis, ValueAndRatioAtAWavenumber) {
  for (const AxisOps& ops : kAxisTypes) {
    SCOPED_TRACE(ops.name);
    DataRef<GenericData> obj(ops.make(5));
    ops.setRange(*obj, 1000, 600);  // points at 1000, 900, 800, 700, 600
    // XToIndex() answers 0 even for an empty object, so the value lookup has to check that the
    // point exists.
    EXPECT_EQ(ops.valueAt(*obj, 800), 0.0) << "empty";
    EXPECT_EQ(ops.ratioAt(*obj, 800, 900), 0.0) << "empty";
    DataObjFill<double>(*obj, {10, 0, 30, 40, -8});
    // The nearest point is taken without interpolation: 810 falls to the point at 800 and yields
    // 30, where a linear blend would give 27.
    EXPECT_EQ(ops.valueAt(*obj, 810), 30.0);
    EXPECT_EQ(ops.ratioAt(*obj, 700, 600), -5.0);
    // The value at 900 is 0, and the ratio is defined as 0 instead of infinity. The next check has
    // 0 as the dividend.
    EXPECT_EQ(ops.ratioAt(*obj, 1000, 900), 0.0) << "divisor 0";
    EXPECT_EQ(ops.ratioAt(*obj, 900, 1000), 0.0);
  }
}

TEST(SpectralAxis, SBeamResetClearsTheRange) {
  DataRef<SBeam> sbm(new SBeam(4));
  DataObjFill<double>(*sbm, {1, 2, 3, 4});
  sbm->SetXRange(4000, 400);
  sbm->SetResolution(8);
  sbm->Reset();
  // The -1 start values show that the zeros below were really written by GetXRange().
  double first = -1;
  double last = -1;
  sbm->GetXRange(&first, &last);
  EXPECT_EQ(first, 0.0);
  EXPECT_EQ(last, 0.0);
  EXPECT_EQ(sbm->GetSize(), 0u);
  // A cleared resolution is -1, not 0, while the buffer and its capacity survive the reset.
  EXPECT_EQ(sbm->GetResolution(), -1);
  EXPECT_EQ(sbm->GetCapacity(), 4u);
}

// ---- RawHwData --------------------------------------------------------------------

TEST(RawHwDataData, ChannelsFollowTheirPositions) {
  DataRef<RawHwData> raw(new RawHwData(8));
  // A channel value is its word shifted right by 8 bits, so the low byte drops out: 0x00000A01
  // gives 0x0A.
  const std::vector<std::int32_t> words = {0x00000A01, static_cast<std::int32_t>(0xFFFFFE02), 0x00001403,
                                           0x7FFFFF04, 0x00001E05};
  EXPECT_EQ(raw->SetFromWords(words.data(), 5), 5);
  EXPECT_EQ(raw->GetSize(), 5u);
  EXPECT_EQ(raw->GetFirstChannelPos(), 0);
  EXPECT_EQ(raw->GetSecondChannelPos(), 1);
  EXPECT_EQ(raw->GetFirstChannel(0), 0x0A);
  EXPECT_EQ(raw->GetSecondChannel(0), -2);  // arithmetic shift
  // Words come in pairs, and a channel reads word 2 * i + position. First channel 1 is word 2, and
  // second channel 2 would be word 5, beyond the 5 stored words although the capacity is 8.
  EXPECT_EQ(raw->GetFirstChannel(1), 0x14);
  EXPECT_EQ(raw->GetSecondChannel(1), 0x7FFFFF);
  EXPECT_EQ(raw->GetFirstChannel(2), 0x1E);
  EXPECT_EQ(raw->GetSecondChannel(2), 0) << "beyond the size";
  EXPECT_EQ(raw->GetFirstChannel(-1), 0);
  // Doubling this index would overflow a 32-bit integer, so it has to be rejected without relying
  // on the wrapped product.
  EXPECT_EQ(raw->GetFirstChannel(std::numeric_limits<std::int32_t>::max()), 0);

  raw->SetChannelPositions(1, 0);
  // Swapping the positions changes only how the stored words are read; the data is not written
  // again.
  EXPECT_EQ(raw->GetFirstChannel(0), -2);
  EXPECT_EQ(raw->GetSecondChannel(0), 0x0A);
  EXPECT_EQ(raw->GetFirstChannel(2), 0) << "beyond the size";
}

TEST(RawHwDataData, SetFromWordsStopsAtTheCapacity) {
  DataRef<RawHwData> raw(new RawHwData(3));
  const std::vector<std::int32_t> words = {1, 2, 3, 4, 5};
  EXPECT_EQ(raw->SetFromWords(words.data(), 5), 3);
  EXPECT_EQ(DataObjValues<std::int32_t>(*raw), (std::vector<std::int32_t>{1, 2, 3}));
  // A null source with a nonzero count is refused and leaves the old contents in place, while a
  // count of 0 succeeds and empties the object.
  EXPECT_EQ(raw->SetFromWords(nullptr, 2), -1);
  EXPECT_EQ(raw->GetSize(), 3u);
  EXPECT_EQ(raw->SetFromWords(words.data(), 0), 0);
  EXPECT_EQ(raw->GetSize(), 0u);
}

// ---- factory and pools ----------------------------------------------------------

TEST(DataObjectFactory, AllocatesFromThePoolOfEachType) {
  // expectedCapacity is a lower bound, because a pool may hand out a larger object that was freed
  // earlier. A request of -1 for type 0x4000 selects a default of at least 10000.
  struct Row {
    std::uint32_t type;
    std::int32_t capacity;
    std::uint32_t expectedCapacity;
  };
  const Row rows[] = {
      {0x0001, 10, 10},    {0x0002, 10, 10}, {0x0004, 10, 10}, {0x0010, 10, 10},
      {0x0040, 10, 10},    {0x0100, 10, 10}, {0x0200, 10, 10}, {0x0400, 10, 10},
      {0x4000, -1, 10000}, {0x4000, 64, 64}, {0x8000, 50, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    GenericData* obj = AllocDataObject(r.type, r.capacity);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->GetType(), r.type);
    EXPECT_GE(obj->GetCapacity(), r.expectedCapacity);
    // The caller receives the only reference and gives it back with Release() below.
    EXPECT_EQ(obj->GetRefCount(), 1);
    EXPECT_GT(obj->GetSerialNum(), 0);
    obj->Release();
  }
}

TEST(DataObjectFactory, UnsupportedTypesGiveNullWithAMessage) {
  // 0x0008 is refused here although RawEncoder has that type; its objects come from its own pool.
  // 0x0003 combines two valid type bits and must not match either of them.
  for (std::uint32_t type : {0x0008u, 0x2000u, 0x0020u, 0x0000u, 0x0003u, 0x80000000u}) {
    SCOPED_TRACE(type);
    TraceCapture trace;
    EXPECT_EQ(AllocDataObject(type, 10), nullptr);
    char text[80];
    std::snprintf(text, sizeof text, "Error: AllocateDataObject(): Type 0x%08X is not supported\n", type);
    EXPECT_EQ(trace.Count(text), 1);
  }
  // Negative capacities are refused, not turned into huge requests.
  EXPECT_EQ(AllocDataObject(0x0010, -2), nullptr);
}

TEST(DataObjectFactory, ReleasedObjectsAreResetAndReused) {
  // The unusual capacity keeps smaller free Igrams in the pool from satisfying the later requests.
  GenericData* first = AllocDataObject(DATATYPE_IGRAM, 12345);
  ASSERT_NE(first, nullptr);
  DataObjFill<double>(*first, {1, 2, 3});
  first->SetScanNum(17);
  first->SetResolution(4);
  first->SetSubType(SUBTYPE_COMPLETE_COADD);
  GenericData* source = AllocDataObject(DATATYPE_SBEAM, 3);
  ASSERT_NE(source, nullptr);
  first->AddSource(source);
  source->Release();  // the Igram keeps it
  // The one remaining reference belongs to the source list of first.
  EXPECT_EQ(source->GetRefCount(), 1);
  // The serial number is saved now because the object gets a new, higher one when it is handed out
  // again.
  const std::int32_t serial = first->GetSerialNum();
  first->Release();

  // The oldest free Igram large enough comes back, emptied.
  GenericData* again = nullptr;
  // Objects handed out before first turns up are held here, so the pool cannot return the same one
  // twice. The limit of 64 ends the search if first never comes back.
  std::vector<GenericData*> taken;
  for (int i = 0; i < 64 && again != first; ++i) {
    again = AllocDataObject(DATATYPE_IGRAM, 12345);
    ASSERT_NE(again, nullptr);
    taken.push_back(again);
  }
  ASSERT_EQ(again, first);
  EXPECT_EQ(again->GetSize(), 0u);
  // The scan number, resolution, subtype and sources set above must not leak into the next use;
  // unset numbers read as -1.
  EXPECT_EQ(again->GetScanNum(), -1);
  EXPECT_EQ(again->GetResolution(), -1);
  EXPECT_EQ(again->GetSubType(), SUBTYPE_SINGLET);
  EXPECT_EQ(again->GetDataState(), DATASTATE_NEW);
  EXPECT_EQ(again->GetSourceCount(), 0);
  EXPECT_GT(again->GetSerialNum(), serial);
  for (GenericData* d : taken) d->Release();
}

TEST(DataObjectFactory, EncoderPoolServesTheEncoderType) {
  RawEncoder* enc = RawEncoderAllocator::Instance().Alloc(6);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->GetType(), DATATYPE_RAWENCODER);
  enc->SetStartCount(-42);
  EXPECT_EQ(enc->GetStartCount(), -42);
  EXPECT_STREQ(RawEncoderAllocator::Instance().GetName(), "RawEncoderAllocator");
  EXPECT_STREQ(IgramAllocator::Instance().GetName(), "IgramAllocator");
  enc->Release();
}

// ---- sharing between threads ------------------------------------------------------

TEST(IgramData, ReadersAndAWriterShareTheNormalizedCopy) {
  constexpr int kPoints = 256;
  DataRef<Igram> igm(new Igram(kPoints));
  // Sums 4k + 1 over 4 sources: every normalized value ends in .25.
  DataObjFill(*igm, std::vector<double>(kPoints, 1.0));
  // With 4 sources a stored 4k + 1 reads as k + 0.25, which a double holds exactly, so the readers
  // can compare without a tolerance. The initial 1.0 fits the pattern with k = 0.
  for (int i = 0; i < 4; ++i) igm->CountSource();

  std::atomic<bool> torn{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int k = 0; k < 300; ++k) {
        void* p = nullptr;
        // A failed lock also sets torn, so a reader that gives up early cannot let the test pass.
        if (igm->LockForRead(&p) != 0) {
          torn = true;
          return;
        }
        const auto* d = static_cast<const double*>(p);
        for (int i = 1; i < kPoints; ++i) {
          // Each write stores one value in all points, so two different values in one read mean
          // that it mixed two generations.
          if (d[i] != d[0]) torn = true;
        }
        // The undivided sum is a whole number, so a fraction other than 0.25 exposes a read that
        // got the sum itself.
        if (d[0] - std::floor(d[0]) != 0.25) torn = true;
        igm->UnlockAfterRead(DATASTATE_UNCHANGED);
      }
    });
  }
  std::thread writer([&] {
    for (int k = 1; !stop && k < 2000; ++k) {
      void* p = nullptr;
      if (igm->LockForWrite(&p) != 0) return;
      auto* d = static_cast<double*>(p);
      for (int i = 0; i < kPoints; ++i) d[i] = 4.0 * k + 1.0;
      igm->UnlockWithSize(DATASTATE_VALID, kPoints);
    }
  });
  // The readers finish first and the writer is stopped afterwards, so writes can overlap the
  // reads. The writer's own limit of 2000 bounds its work.
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_FALSE(torn);
}
