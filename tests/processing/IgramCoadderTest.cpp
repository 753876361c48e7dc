/*
 * Feeds synthetic, damaged and emulator-made interferograms to IgramCoadder and checks the sums,
 * statuses, metadata figures and trace texts that come back. Most tests go through CoadderRig:
 * MakeScan and MakeMeta build a scan and its settings, Post queues them, and Next turns the
 * replies into an Outcome. Because coadding runs on the filter's own thread, results are read only
 * after the scan's reply has arrived. The helpers below it (resolution table, peak tracker,
 * alignment search) are called directly, and the last groups run the coadder behind a DataManager,
 * count heap allocations, and coadd real model blocks. References matter throughout: a posted scan
 * belongs to its message, while its MetaVals stay the caller's to read and release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "CoaddPeakTracker.h"
#include "CollectorMessages.h"
#include "DFilterMsg.h"
#include <nalto/DQueue.h>
#include "DataAllocCounter.h"
#include "DataManager.h"
#include "DataObjTestSupport.h"
#include "DataMsg.h"
#include <nalto/DataTypes.h>
#include "EmulatorBlocks.h"
#include <nalto/Igram.h>
#include "DataAllocators.h"
#include "IgramCoadder.h"
#include "IgramCreator.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "ProcTestSupport.h"
#include <nalto/RawHwData.h>
#include "ResolutionPoints.h"
#include <nalto/ScanInfo.h>
#include "TraceCapture.h"

using namespace nalto;

namespace {

constexpr std::int32_t kPartial = FILTER_STATUS_COADD_PARTIAL;
constexpr std::int32_t kComplete = FILTER_STATUS_COADD_COMPLETE;
constexpr std::int32_t kRejected = FILTER_STATUS_REJECTED;
// The limit for one reply, in milliseconds. It only has to be long enough for a slow machine,
// since a reply that never comes then fails the test instead of hanging it.
constexpr std::uint32_t kWaitMs = 20000;

using Owned = DataRef<GenericData>;

// A synthetic scan: a smooth positive bump of the given height centred on
// `center` (values height / (1 + ((i - center) / 3)^2)).
struct ScanShape {
  // The defaults pass the first-scan checks: the peak at 200 has at least the 64 phase points to
  // its left, 1300 - 200 = 1100 points to its right cover the 1024 needed, and the height lies
  // between 256000 and 0x7FFFFF. A test case therefore changes just the value it is about.
  std::int32_t n = 1300;
  std::int32_t center = 200;
  double height = 1.0e6;
  std::int32_t scanNum = -1;  // -1: one after the previous scan
};

// Small coadds by default: length 16 + 64 + 16 + 1024 = 1120 points.
struct CoaddSettings {
  std::int32_t count = 4;
  std::int32_t res = 16;
  std::int32_t phasePts = 64;
  std::int32_t padLeft = 16;
  std::int32_t padRight = 16;
  std::int32_t revision = 0;
  std::int32_t collectId = 1;
  std::int32_t instrumentType = 1;
  std::int32_t detector = 1;
  // Mode 0 makes no comparison with a reference height; RefHeight() sets mode 1 with the height in
  // rejectArg1.
  std::int32_t rejectMode = 0;
  std::int32_t rejectArg1 = 0;
  std::int32_t unstable = -1;  // -1: absent
};

// Returns a scan holding one reference, which the caller must release or hand to a message. At the
// centre x is 0, so that point equals the height exactly; three points away it is half of it.
Igram* MakeScan(const ScanShape& shape, std::int32_t scanNum) {
  Igram* g = IgramAllocator::Instance().Alloc(shape.n);
  void* p = nullptr;
  EXPECT_EQ(0, g->LockForWrite(&p));
  auto* d = static_cast<double*>(p);
  for (std::int32_t i = 0; i < shape.n; ++i) {
    const double x = (i - shape.center) / 3.0;
    d[i] = shape.height / (1.0 + x * x);
  }
  g->UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(shape.n));
  g->SetScanNum(scanNum);
  g->SetSubType(SUBTYPE_SINGLET);
  return g;
}

// Returns MetaVals with one reference for the caller. The unstable key is left out for a negative
// value, so that the coadder's handling of a missing key is covered as well as that of a key set
// to a number.
MetaVals* MakeMeta(const CoaddSettings& m) {
  MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1);
  meta->SetInt(MKEY_GEN_COADD_COUNT, m.count);
  meta->SetInt(MKEY_GEN_RES, m.res);
  meta->SetInt(MKEY_GEN_PHASE_PTS, m.phasePts);
  meta->SetInt(MKEY_GEN_PAD_LEFT, m.padLeft);
  meta->SetInt(MKEY_GEN_PAD_RIGHT, m.padRight);
  meta->SetInt(MKEY_GEN_REVCOUNT, m.revision);
  meta->SetInt(MKEY_GEN_COLLECT_ID, m.collectId);
  meta->SetInt(MKEY_HW_INSTR_TYPE, m.instrumentType);
  meta->SetInt(MKEY_HW_ENGINE_INFO0, m.detector);
  meta->SetInt(MKEY_GEN_REJECT_MODE, m.rejectMode);
  meta->SetInt(MKEY_GEN_REJECT_MODE_ARG1, m.rejectArg1);
  if (m.unstable >= 0) meta->SetInt(MKEY_HW_UNSTABLE_STILL, m.unstable);
  return meta;
}

// The int32 minimum matches no figure expected in these tests, so a key that GetInt leaves
// unfilled cannot pass for a real count or reason.
std::int32_t MetaInt(MetaVals* meta, std::uint32_t key) {
  std::int32_t v = std::numeric_limits<std::int32_t>::min();
  meta->GetInt(key, &v);
  return v;
}

// What one scan brought back from the coadder.
struct Outcome {
  std::int32_t status = 0;
  Owned coadd;
  // Stays 0 when the reply carried no source.
  std::int32_t sourceState = 0;
  int truncations = 0;
  std::vector<Owned> truncated;  // coadds handed back by truncation notices
};

// A coadder fed through its queue, its replies taken the way the data
// manager takes them: truncation notices first, then the scan's reply, and
// (unless deferred) the coadd's source bookkeeping at once.
class CoadderRig {
 public:
  // The scan's reference goes to the message, so the caller must not release or change the scan
  // afterwards. The MetaVals reference stays with the caller, who reads the coadder's figures from
  // it once the reply is in.
  void Post(Igram* scan, MetaVals* meta) {
    coadder.PostMsg(new DFilterMsg(&replies, scan, nullptr, nullptr, meta, nullptr));
  }

  // Collects truncation notices until a reply with another status arrives, and that one ends the
  // loop. On a timeout the test is marked failed and the outcome is returned as far as it got,
  // with status 0. Pass false to leave the coadd's counts untouched and call Account() later.
  Outcome Next(bool bookkeeping = true) {
    Outcome o;
    for (;;) {
      DMsg* m = ProcTakeMsg(replies, kWaitMs);
      if (!m) {
        ADD_FAILURE() << "no reply from the coadder";
        return o;
      }
      auto* f = static_cast<DFilterMsg*>(m);
      EXPECT_EQ(FILTER_MSG_DONE, f->m_nId);
      if (f->m_lParam == FILTER_STATUS_COADD_TRUNCATED) {
        ++o.truncations;
        EXPECT_EQ(nullptr, f->GetSource());
        // Taking the result out moves its reference to the Outcome. Left in the message, it would
        // be given back by the Release() that follows.
        o.truncated.emplace_back(f->TakeResult());
        f->Release();
        continue;
      }
      o.status = f->m_lParam;
      o.coadd.reset(f->TakeResult());
      // The source is held only until this call returns, so its state is copied into the outcome
      // while it is surely alive.
      Owned source(f->TakeSource());
      if (source) o.sourceState = source->GetDataState();
      f->Release();
      if (bookkeeping) Account(o);
      return o;
    }
  }

  // The data manager's bookkeeping of one reply: a kept scan counts as a
  // source of the coadd, a rejected one as a rejected source.
  static void Account(const Outcome& o) {
    // A failed request brings no coadd, so there is nothing to count. Of the replies that do bring
    // one, only a rejected scan counts as a reject; partial and complete ones both add a source.
    if (!o.coadd) return;
    if (o.status == kRejected)
      o.coadd->CountReject();
    else
      o.coadd->CountSource();
  }

  // Sends one scan and waits for its reply. An explicit scan number also moves the sequence: after
  // a scan numbered 11, the next one without a number gets 12. With `keep` the caller receives the
  // MetaVals and must release them; otherwise they are released here, after the reply has been
  // taken.
  Outcome Feed(const ScanShape& scan, const CoaddSettings& meta, MetaVals** keep = nullptr) {
    const std::int32_t num = scan.scanNum >= 0 ? scan.scanNum : m_nNextScanNum;
    m_nNextScanNum = num + 1;
    MetaVals* mv = MakeMeta(meta);
    Post(MakeScan(scan, num), mv);
    Outcome o = Next();
    if (keep)
      *keep = mv;
    else
      mv->Release();
    return o;
  }

  // Declared before the coadder so that it is destroyed after it: the coadder's task posts its
  // replies into this queue.
  DQueue replies;
  IgramCoadder coadder;

 private:
  std::int32_t m_nNextScanNum = 1;
};

// Copies out the stored sums (raw) or the values divided by the source count (normalized). The
// pointer mode belongs to the object, which the coadder may share, so it is chosen before the lock
// and put back afterwards. If the lock fails the vector is empty.
std::vector<double> Values(GenericData* g, bool raw = true) {
  auto* igram = static_cast<Igram*>(g);
  const std::int32_t mode = igram->GetDataPtrMode();
  igram->SetDataPtrMode(raw ? DATAPTR_RAW : DATAPTR_NORMALIZED);
  void* p = nullptr;
  std::vector<double> v;
  if (igram->LockForRead(&p) == 0) {
    const auto* d = static_cast<const double*>(p);
    v.assign(d, d + igram->GetSize());
    igram->UnlockAfterRead(DATASTATE_UNCHANGED);
  }
  igram->SetDataPtrMode(mode);
  return v;
}

// Goes through MakeScan so that the expected points carry the same rounding as the scans that are
// fed in. The sums are later compared for exact equality.
std::vector<double> BumpValues(const ScanShape& shape) {
  Owned g(MakeScan(shape, 0));
  return Values(g.get());
}

// ---------------------------------------------------------------------------

TEST(CalcResPtsTest, MapsResolutionsAndDefaultsTheRest) {
  // The five known resolutions give 16384 / res, for example 16384 / 8 = 2048. Any other value
  // tried here, zero and negative ones included, gets the 4096 points of resolution 4.
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {1, 16384}, {2, 8192}, {4, 4096}, {8, 2048}, {16, 1024}, {3, 4096}, {0, 4096}, {-1, 4096}, {32, 4096}};
  for (auto [res, pts] : cases) EXPECT_EQ(pts, CalcResPts(res)) << "resolution " << res;
}

TEST(CoaddPeakTrackerTest, KeepsTheLast64PositionsAndTheirTruncatedMean) {
  CoaddPeakTracker t;
  EXPECT_TRUE(t.Empty());
  t.Add(10);
  t.Add(13);
  EXPECT_EQ(11, t.GetMean());  // 23 / 2
  EXPECT_EQ(2, t.Distance(13));
  t.Clear();
  // 64 positions of 100, then 64 of 200: the first ones leave one by one.
  for (int i = 0; i < 64; ++i) t.Add(100);
  // The 65th position pushes out the oldest 100, so the count stays at 64. The mean is then (6300
  // + 200) / 64 = 101.56, truncated to 101.
  t.Add(200);
  EXPECT_EQ(64, t.GetCount());
  EXPECT_EQ((63 * 100 + 200) / 64, t.GetMean());
  for (int i = 0; i < 63; ++i) t.Add(200);
  EXPECT_EQ(200, t.GetMean());
  // Large positions do not overflow the sum.
  t.Clear();
  // 64 times the int32 maximum is about 1.4e11, far beyond 32 bits, so the running sum needs a
  // wider type than the positions.
  for (int i = 0; i < 64; ++i) t.Add(std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(std::numeric_limits<std::int32_t>::max(), t.GetMean());
}

// --- The alignment search --------------------------------------------------

// The arrays are exactly as long as stated, so AddressSanitizer sees any
// read past their ends.
TEST(FindAlignShiftTest, ReadsOnlyInsideBothArrays) {
  // With w candidates to either side and 16 points compared around the peak, a source peak is
  // usable from w + 16 = 20 to 60 - 1 - w - 16 = 39. The coadd's peak does not move during the
  // search, so it needs the 16 points alone: 16 to 40 - 1 - 16 = 23. The cases sit on these limits
  // and one step outside them.
  constexpr std::int32_t w = 4;
  struct Case {
    const char* name;
    std::int32_t coaddPts, b, n, a;
    bool ok;
  };
  const Case cases[] = {
      {"all_points_present", 40, 20, 60, 30, true},
      {"source_peak_last_usable", 40, 20, 60, 60 - 1 - w - 16, true},
      {"source_peak_one_too_late", 40, 20, 60, 60 - w - 16, false},
      {"source_peak_first_usable", 40, 20, 60, w + 16, true},
      {"source_peak_one_too_early", 40, 20, 60, w + 15, false},
      {"coadd_peak_last_usable", 40, 40 - 1 - 16, 60, 30, true},
      {"coadd_peak_one_too_late", 40, 40 - 16, 60, 30, false},
      {"coadd_peak_first_usable", 40, 16, 60, 30, true},
      {"coadd_peak_one_too_early", 40, 15, 60, 30, false},
      {"no_coadd_peak", 40, -1, 60, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> coadd(static_cast<std::size_t>(c.coaddPts), 1.0);
    std::vector<double> source(static_cast<std::size_t>(c.n), 1.0);
    // A value no search would give, so that the zero expected after a refusal must have been
    // written by the call.
    std::int32_t shift = 12345;
    EXPECT_EQ(c.ok, IgramCoadder::FindAlignShift(coadd.data(), c.coaddPts, c.b, 1, source.data(), c.n, c.a, w,
                                                 &shift));
    if (!c.ok) {
      EXPECT_EQ(0, shift);
    }
  }
}

TEST(FindAlignShiftTest, AlignsTheScanWithTheAverageWhereverItsPeakIsTaken) {
  // The coadd holds three scans of a bump at 50; the source's bump lies at
  // 105, but the peak given for it is 103.
  std::vector<double> coadd(100), source(200);
  for (int i = 0; i < 100; ++i) coadd[static_cast<std::size_t>(i)] = 3.0 * 1000.0 / (1 + (i - 50) * (i - 50));
  for (int i = 0; i < 200; ++i) source[static_cast<std::size_t>(i)] = 1000.0 / (1 + (i - 105) * (i - 105));
  std::int32_t shift = 0;
  // The given peak is two points short of the real one, which the search range of 8 covers. Lining
  // up the given peaks would yield 50 - 103 = -53; comparing the data must find -55. The count of
  // 3 lets the summed coadd be compared with a single scan at the same scale.
  ASSERT_TRUE(IgramCoadder::FindAlignShift(coadd.data(), 100, 50, 3, source.data(), 200, 103, 8, &shift));
  EXPECT_EQ(50 - 105, shift);  // coadd point i takes source point i - shift
}

TEST(FindAlignShiftTest, EqualScoresKeepTheEarliestCandidate) {
  std::vector<double> coadd(100, 2.0), source(200, 1.0);
  std::int32_t shift = 0;
  // The coadd's average is 2.0 / 2 = 1.0, the same as the source, so all candidates score alike.
  // The first one tried, -58, must survive, which means a later candidate may replace it only with
  // a strictly better score.
  ASSERT_TRUE(IgramCoadder::FindAlignShift(coadd.data(), 100, 50, 2, source.data(), 200, 100, 8, &shift));
  EXPECT_EQ(50 - 100 - 8, shift);
}

// --- Coadding through the filter's queue ------------------------------------

TEST(IgramCoadderTest, CompletesCoaddsOfTheRequestedCountAndStartsTheNext) {
  TraceCapture trace;
  CoadderRig rig;
  const ScanShape scan;
  const std::vector<double> one = BumpValues(scan);

  // With a count of 4, the fourth scan completes coadd 0 and the fifth opens coadd 1 with its scan
  // count back at 1.
  const std::int32_t statuses[] = {kPartial, kPartial, kPartial, kComplete, kPartial};
  const std::int32_t inCoadd[] = {1, 2, 3, 4, 1};
  const std::int32_t coaddNum[] = {0, 0, 0, 0, 1};
  const std::int32_t endType[] = {0x10, 0x10, 0x10, 0x20, 0x10};
  const std::int32_t reason[] = {0x10, 0x10, 0x10, 0, 0x10};  // mode 3 sets none
  Owned complete;
  GenericData* first = nullptr;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("scan " + std::to_string(i + 1));
    MetaVals* meta = nullptr;
    Outcome o = rig.Feed(scan, CoaddSettings{}, &meta);
    EXPECT_EQ(statuses[i], o.status);
    EXPECT_EQ(0, o.truncations);
    ASSERT_TRUE(o.coadd);
    EXPECT_EQ(DATATYPE_IGRAM, o.coadd->GetType());
    EXPECT_EQ(i == 3 ? SUBTYPE_COMPLETE_COADD : SUBTYPE_PARTIAL_COADD, o.coadd->GetSubType());
    EXPECT_TRUE(o.coadd->IsCoadded());
    EXPECT_EQ(DATASTATE_VALID, o.sourceState);
    EXPECT_EQ(inCoadd[i], MetaInt(meta, MKEY_GEN_SCANS_IN_COADD));
    EXPECT_EQ(0, MetaInt(meta, MKEY_GEN_REJECTS_IN_COADD));
    EXPECT_EQ(coaddNum[i], MetaInt(meta, MKEY_GEN_COADD_NUM));
    EXPECT_EQ(endType[i], MetaInt(meta, MKEY_GEN_SCAN_END_TYPE));
    EXPECT_EQ(reason[i], MetaInt(meta, MKEY_GEN_DATASTATE_DETAILS));
    meta->Release();
    // Only the address is kept. The Outcome gives its reference back at the end of each pass, so
    // nobody but the coadder holds the running coadd when the next scan arrives, and the same
    // object comes back until the coadd is complete.
    if (i == 0) first = o.coadd.get();
    if (i < 4) {
      EXPECT_EQ(first, o.coadd.get());
    }
    // Holding on to the complete coadd keeps it out of the pool, so a different address for the
    // fifth scan's coadd really means a new object.
    if (i == 3) complete = std::move(o.coadd);
    if (i == 4) {
      EXPECT_NE(complete.get(), o.coadd.get());
    }
  }
  EXPECT_EQ(0, trace.CountContaining("Coadd Truncated"));

  // The complete coadd is the plain sum over the coadd length (shorter than
  // the scans here), and reads back normalized by its four sources.
  const std::vector<double> sum = Values(complete.get());
  ASSERT_EQ(1120u, sum.size());
  for (std::size_t i = 0; i < sum.size(); ++i) {
    // Added one by one, in the coadder's order. 4 * one[i] could round differently in the last
    // bit, and the comparison is exact.
    const double expected = ((one[i] + one[i]) + one[i]) + one[i];
    ASSERT_EQ(expected, sum[i]) << "point " << i;
  }
  EXPECT_EQ(4, complete->GetSourceCount());
  EXPECT_DOUBLE_EQ(one[200], Values(complete.get(), false)[200]);
}

TEST(IgramCoadderTest, AddsShiftedScansAlignedOnTheCoaddsPeak) {
  CoadderRig rig;
  CoaddSettings meta;
  meta.count = 3;
  const ScanShape scans[] = {{.center = 200}, {.center = 197}, {.center = 205}};
  // Each shift is the first scan's peak less the scan's own: 200 - 197 = 3 and 200 - 205 = -5.
  const std::int32_t shifts[] = {0, 3, -5};
  Outcome last;
  for (const ScanShape& s : scans) last = rig.Feed(s, meta);
  ASSERT_EQ(kComplete, last.status);

  // Coadd point i holds source point i - shift, clamped to the first point
  // and to the last one the add reaches (min(length, n) - 1 - shift for a
  // negative shift, which leaves the coadd's last points at that value).
  const std::int64_t len = 1120;
  std::vector<double> expected(static_cast<std::size_t>(len), 0.0);
  for (int k = 0; k < 3; ++k) {
    const std::vector<double> v = BumpValues(scans[k]);
    const std::int64_t s = shifts[k];
    const std::int64_t n = scans[k].n;
    // For shift -5 this is min(1120, 1115, 1300, 1295) - 1 + 5 = 1119: coadd point 1114 takes
    // source point 1119, and points 1115 to 1119 repeat it. For shift 3 it is 1120 - 1 - 3 = 1116,
    // which the last coadd point just reaches, while points 0 to 2 repeat source point 0.
    const std::int64_t lastUsed = std::min({len, len + s, n, n + s}) - 1 - s;
    for (std::int64_t i = 0; i < len; ++i)
      expected[static_cast<std::size_t>(i)] +=
          v[static_cast<std::size_t>(std::clamp<std::int64_t>(i - s, 0, lastUsed))];
  }
  const std::vector<double> sum = Values(last.coadd.get());
  ASSERT_EQ(expected.size(), sum.size());
  for (std::size_t i = 0; i < sum.size(); ++i) ASSERT_EQ(expected[i], sum[i]) << "point " << i;
  // All three peaks of 1.0e6 must meet at the first scan's position.
  EXPECT_EQ(3.0e6, sum[200]);
}

// A scan's data point that is not a number never reaches the coadd.
TEST(IgramCoadderTest, RejectsAScanHoldingANaN) {
  CoadderRig rig;
  Igram* bad = MakeScan(ScanShape{}, 1);
  void* p = nullptr;
  bad->LockForWrite(&p);
  // Point 700 lies 500 points from the peak, so looking at the peak's surroundings alone would
  // miss it. One bad point costs the whole scan; it is not skipped or replaced.
  static_cast<double*>(p)[700] = std::numeric_limits<double>::quiet_NaN();
  bad->UnlockWithSize(DATASTATE_VALID, 1300);
  MetaVals* meta = MakeMeta(CoaddSettings{});
  rig.Post(bad, meta);
  Outcome o = rig.Next();
  EXPECT_EQ(kRejected, o.status);
  EXPECT_EQ(COADD_REASON_PEAK_HEIGHT, MetaInt(meta, MKEY_GEN_DATASTATE_DETAILS));
  EXPECT_EQ(DATASTATE_REJECTED, o.sourceState);
  meta->Release();
  for (double v : Values(o.coadd.get())) ASSERT_FALSE(std::isnan(v));
}

// --- Checks on a first scan ---------------------------------------------------

struct FirstScanCase {
  const char* name;
  ScanShape scan;
  CoaddSettings meta;
  std::int32_t status;
  std::int32_t reason;
  const char* trace;  // a text that must have been traced, or null
};

// GoogleTest finds this overload through the type's namespace and prints the case name on a
// failure instead of the struct's bytes.
void PrintTo(const FirstScanCase& c, std::ostream* os) { *os << c.name; }

class FirstScanTest : public ::testing::TestWithParam<FirstScanCase> {};

// Each case gets a new rig, so the scan is the first one its coadder sees. The scan must show up
// in exactly one of the two counts: 1 reject and 0 scans, or 0 rejects and 1 scan.
TEST_P(FirstScanTest, ChecksThePeak) {
  const FirstScanCase& c = GetParam();
  TraceCapture trace;
  CoadderRig rig;
  MetaVals* meta = nullptr;
  Outcome o = rig.Feed(c.scan, c.meta, &meta);
  EXPECT_EQ(c.status, o.status);
  EXPECT_EQ(c.reason, MetaInt(meta, MKEY_GEN_DATASTATE_DETAILS));
  EXPECT_EQ(c.status == kRejected ? 1 : 0, MetaInt(meta, MKEY_GEN_REJECTS_IN_COADD));
  EXPECT_EQ(c.status == kRejected ? 0 : 1, MetaInt(meta, MKEY_GEN_SCANS_IN_COADD));
  EXPECT_EQ(c.status == kRejected ? DATASTATE_REJECTED : DATASTATE_VALID, o.sourceState);
  if (c.trace) {
    EXPECT_EQ(1, trace.Count(c.trace));
  }
  // A rejected scan still returns the running coadd.
  ASSERT_TRUE(o.coadd);
  EXPECT_EQ(SUBTYPE_PARTIAL_COADD, o.coadd->GetSubType());
  meta->Release();
}

// Instrument type 7 raises the left limit from the 64 phase points to 400: a peak at 399 is
// refused and one at 400 is kept.
constexpr CoaddSettings Type7() {
  CoaddSettings m;
  m.instrumentType = 7;
  return m;
}
// Detector 2 may lack up to 50 of the points right of the peak: 1024 - 50 = 974 pass and 973 do
// not.
constexpr CoaddSettings Dtgs() {
  CoaddSettings m;
  m.detector = 2;
  return m;
}
// Compares the peak with a reference height and allows 20% either way, limits included: for
// 1000000 that is 800000 to 1200000. A reference of only 256000 is ignored, so a peak of 2000000
// passes beside it.
constexpr CoaddSettings RefHeight(std::int32_t arg1) {
  CoaddSettings m;
  m.rejectMode = 1;
  m.rejectArg1 = arg1;
  return m;
}
// Sets the unstable bits as given. The cases reject a scan for 0x1 and for 0x2, whereas 0x8 alone
// has no effect.
constexpr CoaddSettings Unstable(std::int32_t bits) {
  CoaddSettings m;
  m.unstable = bits;
  return m;
}

// Most cases come in pairs, one on a limit and one just past it. The points to the right are n -
// center, so n = 1223 leaves 1023, one fewer than needed. The lowest height, 256000, is still
// accepted, while the highest, 0x7FFFFF = 8388607, is already refused. A height of 1.0e300 must be
// traced as 2147483647, so it has to be clamped before it becomes an int32. The type 7 cases use n
// = 1600 because a peak near 400 needs 400 + 1024 = 1424 points.
const FirstScanCase kFirstScanCases[] = {
    {"good", {}, {}, kPartial, 0x10, nullptr},
    {"peak_before_phase_points", {.center = 63}, {}, kRejected, COADD_REASON_FEW_LEFT, nullptr},
    {"peak_at_phase_points", {.center = 64}, {}, kPartial, 0x10, nullptr},
    {"type7_peak_inside_window",
     {.n = 1600, .center = 399},
     Type7(),
     kRejected,
     COADD_REASON_FEW_LEFT,
     nullptr},
    {"type7_peak_outside_window", {.n = 1600, .center = 400}, Type7(), kPartial, 0x10, nullptr},
    {"too_few_points_right",
     {.n = 200 + 1023},
     {},
     kRejected,
     COADD_REASON_FEW_RIGHT,
     ">>> TooFewPts: nPtsToRight = 1023, nResPts = 1024, nCorrectionWidth*2 = 32\n"},
    {"enough_points_right", {.n = 200 + 1024}, {}, kPartial, 0x10, nullptr},
    {"dtgs_allows_50_fewer", {.n = 200 + 974}, Dtgs(), kPartial, 0x10, nullptr},
    {"dtgs_one_fewer", {.n = 200 + 973}, Dtgs(), kRejected, COADD_REASON_FEW_RIGHT, nullptr},
    {"peak_too_small",
     {.height = 255999},
     {},
     kRejected,
     COADD_REASON_PEAK_HEIGHT,
     "+++ Found scan with peak too small (255999 << 256000)\n"},
    {"peak_smallest", {.height = 256000}, {}, kPartial, 0x10, nullptr},
    {"peak_too_high",
     {.height = 0x7FFFFF},
     {},
     kRejected,
     COADD_REASON_PEAK_HEIGHT,
     "+++ Found scan with peak too high (8388607 > 8388607)\n"},
    {"peak_highest", {.height = 0x7FFFFE}, {}, kPartial, 0x10, nullptr},
    {"peak_huge",
     {.height = 1.0e300},
     {},
     kRejected,
     COADD_REASON_PEAK_HEIGHT,
     "+++ Found scan with peak too high (2147483647 > 8388607)\n"},
    {"20_percent_over_by_one",
     {.height = 1200001},
     RefHeight(1000000),
     kRejected,
     COADD_REASON_PEAK_OFF_REF,
     "+++ Found scan with peak off by greater than 20% (1200001 vs 1000000)\n"},
    {"exactly_20_percent_over", {.height = 1200000}, RefHeight(1000000), kPartial, 0x10, nullptr},
    {"20_percent_under_by_one",
     {.height = 799999},
     RefHeight(1000000),
     kRejected,
     COADD_REASON_PEAK_OFF_REF,
     nullptr},
    {"exactly_20_percent_under", {.height = 800000}, RefHeight(1000000), kPartial, 0x10, nullptr},
    {"reference_too_small_to_use", {.height = 2000000}, RefHeight(256000), kPartial, 0x10, nullptr},
    {"unstable", {}, Unstable(0x2), kRejected, COADD_REASON_UNSTABLE, nullptr},
    {"unstable_bit3_ignored", {}, Unstable(0x8), kPartial, 0x10, nullptr},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FirstScanTest, ::testing::ValuesIn(kFirstScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The positive peak decides the first scan's position even when a larger
// negative peak lies well inside the scan.
TEST(IgramCoadderTest, RejectsAFirstScanWhosePositivePeakIsTooEarly) {
  TraceCapture trace;
  CoadderRig rig;
  Igram* scan = MakeScan(ScanShape{.height = -2.0e6}, 1);  // negative peak at 200
  void* p = nullptr;
  scan->LockForWrite(&p);
  // The positive peak at 50 has half the size of the negative one at 200. Judged by the larger
  // peak the scan would have enough points on its left, so this rejection carries the peak
  // position reason and not the one for too few points.
  static_cast<double*>(p)[50] = 1.0e6;
  scan->UnlockWithSize(DATASTATE_VALID, 1300);
  MetaVals* meta = MakeMeta(CoaddSettings{});
  rig.Post(scan, meta);
  Outcome o = rig.Next();
  EXPECT_EQ(kRejected, o.status);
  EXPECT_EQ(COADD_REASON_PEAK_POSITION, MetaInt(meta, MKEY_GEN_DATASTATE_DETAILS));
  EXPECT_EQ(1, trace.Count("*** Rejecting first scan due to shift (50 < 64)\n"));
  meta->Release();
}

// --- Sequences ----------------------------------------------------------------

struct Step {
  // The defaults describe a good first scan: kept, partial coadd, one scan in it, nothing
  // truncated. A step names only what differs.
  ScanShape scan{};
  CoaddSettings meta{};
  std::int32_t status = kPartial;
  std::int32_t reason = 0x10;
  std::int32_t inCoadd = 1;
  int truncations = 0;
};

struct SequenceCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class CoaddSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(CoaddSequenceTest, Runs) {
  // One rig serves all steps of a case, since the running coadd, the tracked peaks and the
  // recovery count must carry over from step to step. A step that goes wrong can therefore make
  // the later ones fail too.
  CoadderRig rig;
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(++index));
    MetaVals* meta = nullptr;
    Outcome o = rig.Feed(step.scan, step.meta, &meta);
    EXPECT_EQ(step.status, o.status);
    EXPECT_EQ(step.reason, MetaInt(meta, MKEY_GEN_DATASTATE_DETAILS));
    EXPECT_EQ(step.inCoadd, MetaInt(meta, MKEY_GEN_SCANS_IN_COADD));
    EXPECT_EQ(step.truncations, o.truncations);
    meta->Release();
  }
}

Step Good(std::int32_t inCoadd, std::int32_t reason = 0x10) { return {.reason = reason, .inCoadd = inCoadd}; }
Step At(std::int32_t center, std::int32_t status, std::int32_t reason, std::int32_t inCoadd) {
  return {.scan = {.center = center}, .status = status, .reason = reason, .inCoadd = inCoadd};
}
// The height is one below the minimum of 256000. The peak at 450 of 1600 points leaves 1150 on the
// right and also clears the type 7 limit of 400, so the height is the only thing wrong.
Step Small(std::int32_t reason, std::int32_t inCoadd, CoaddSettings meta = {}) {
  return {.scan = {.n = 1600, .center = 450, .height = 255999},
          .meta = meta,
          .status = kRejected,
          .reason = reason,
          .inCoadd = inCoadd};
}
// A scan that is good in itself but is refused because an earlier one failed on its peak height.
Step Recovering() { return {.status = kRejected, .reason = COADD_REASON_RECOVERY, .inCoadd = 0}; }
Step Type7Good(std::int32_t status, std::int32_t reason, std::int32_t inCoadd) {
  return {.scan = {.n = 1600, .center = 450},
          .meta = Type7(),
          .status = status,
          .reason = reason,
          .inCoadd = inCoadd};
}
// Marks a step whose scan first makes the coadder hand back the running coadd; that notice arrives
// ahead of the scan's own reply.
Step Truncating(Step s) {
  s.truncations = 1;
  return s;
}
Step WithMeta(Step s, CoaddSettings m) {
  s.meta = m;
  return s;
}
Step Numbered(Step s, std::int32_t scanNum) {
  s.scan.scanNum = scanNum;
  return s;
}

CoaddSettings Revision(std::int32_t r) {
  CoaddSettings m;
  m.revision = r;
  return m;
}
CoaddSettings Collect(std::int32_t id) {
  CoaddSettings m;
  m.collectId = id;
  return m;
}

// Recovery refuses the next five scans after a peak height failure, or two for type 7. When the
// second scan of a coadd is rejected, the coadd is given up, but only once the following scan
// arrives, hence the truncation one step later. With three scans in, a scan at 217 is merely left
// out and the coadd still completes. Alignment reaches 16 points: 216 - 200 is accepted, 217 - 200
// is not. In the last case a scan with default settings is still held to the type 7 limit set by
// the scan before it.
const SequenceCase kSequences[] = {
    {"peak_height_recovery_rejects_five",
     {Small(COADD_REASON_PEAK_HEIGHT, 0), Recovering(), Recovering(), Recovering(), Recovering(),
      Recovering(), Good(1)}},
    {"peak_height_recovery_type7_rejects_two",
     {Small(COADD_REASON_PEAK_HEIGHT, 0, Type7()), Type7Good(kRejected, COADD_REASON_RECOVERY, 0),
      Type7Good(kRejected, COADD_REASON_RECOVERY, 0), Type7Good(kPartial, 0x10, 1)}},
    {"early_peak_height_failure_restarts_the_coadd",
     {Good(1), Small(COADD_REASON_PEAK_HEIGHT, 1), Truncating(Recovering())}},
    {"early_scan_17_points_off_is_too_shifty",
     {Good(1), At(217, kRejected, COADD_REASON_TOO_SHIFTY, 1), Truncating(At(217, kPartial, 0x10, 1))}},
    {"early_scan_16_points_off_is_aligned", {Good(1), At(216, kPartial, 0x10, 2)}},
    {"later_scan_off_the_tracked_peaks",
     {Good(1), Good(2), Good(3), At(217, kRejected, COADD_REASON_PEAK_POSITION, 3),
      At(216, kComplete, 0, 4)}},
    {"scan_number_step_of_10_continues", {Numbered(Good(1), 1), Numbered(Good(2), 11)}},
    {"scan_number_jump_of_11_restarts",
     {Numbered(Good(1), 1), Numbered(Good(2), 2), Truncating(Numbered(Good(1), 13))}},
    {"scan_number_going_back_restarts", {Numbered(Good(1), 5), Truncating(Numbered(Good(1), 4))}},
    {"new_settings_revision_restarts", {Good(1), Good(2), Truncating(WithMeta(Good(1), Revision(1)))}},
    {"new_collect_restarts", {Good(1), Truncating(WithMeta(Good(1), Collect(2)))}},
    {"unstable_restarts_and_rejects",
     {Good(1), Good(2),
      Truncating({.meta = Unstable(0x1), .status = kRejected, .reason = COADD_REASON_UNSTABLE, .inCoadd = 0}),
      Good(1)}},
    {"type7_window_stays_wide",
     {Type7Good(kPartial, 0x10, 1),
      {.scan = {.n = 1600, .center = 399},
       .status = kRejected,
       .reason = COADD_REASON_FEW_LEFT,
       .inCoadd = 1},
      Truncating({.scan = {.n = 1600, .center = 450}, .inCoadd = 1})}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CoaddSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Restarts, failures and the data manager's bookkeeping --------------------

TEST(IgramCoadderTest, TruncationHandsTheRunningCoaddBackBeforeTheScansReply) {
  TraceCapture trace;
  CoadderRig rig;
  Outcome first = rig.Feed(ScanShape{}, CoaddSettings{});
  ASSERT_TRUE(first.coadd);
  // Reset() sends nothing itself. The running coadd is handed back when the next scan is handled,
  // which is why the notice is expected among that scan's replies.
  rig.coadder.Reset();  // as the data manager does at its reject limit
  EXPECT_EQ(-1, rig.coadder.GetLastId());
  Outcome next = rig.Feed(ScanShape{}, CoaddSettings{});
  ASSERT_EQ(1, next.truncations);
  EXPECT_EQ(first.coadd.get(), next.truncated[0].get());
  // `first` still holds the old coadd, so the pool cannot hand the same object out again and the
  // two addresses must differ.
  EXPECT_NE(first.coadd.get(), next.coadd.get());
  EXPECT_EQ(kPartial, next.status);
  EXPECT_EQ(1, trace.CountContaining("IgramCoadder: Coadd Truncated (forced reset) [0x"));
  EXPECT_FALSE(rig.coadder.GetRestartFlag());
}

// The coadder's own count of accepted scans decides the coadd, whatever the
// data manager has recorded in it yet.
// The scans of a collection travel the chain side by side: a partial coadd
// handed on with one scan is still read down the chain while the next scans
// are coadded, and the data manager counts a scan into its coadd only when
// the scan's reply comes back. Every handed-on coadd keeps the scans it was
// handed on with (its sum, its subtype, its count once accounted), and the
// complete one holds them all.
TEST(IgramCoadderTest, LosesNoScanWhenTheDataManagersBookkeepingLagsBehind) {
  CoadderRig rig;
  // Different heights make each sum tell which scans are in it: 1.0e6, 2.1e6, 3.3e6 and 4.6e6 at
  // the peak.
  const double heights[] = {1.0e6, 1.1e6, 1.2e6, 1.3e6};
  std::vector<MetaVals*> metas;
  for (int i = 0; i < 4; ++i) {
    metas.push_back(MakeMeta(CoaddSettings{}));
    rig.Post(MakeScan({.height = heights[i]}, i + 1), metas.back());
  }
  // Every reply is taken only after all four scans were coadded.
  std::vector<Outcome> outcomes;
  // Passing false leaves the counts as the coadder set them. All four coadds are held at once, so
  // a scan added in place to one already handed on would show up as a wrong sum below.
  for (int i = 0; i < 4; ++i) outcomes.push_back(rig.Next(false));
  double sum = 0;
  for (int i = 0; i < 4; ++i) {
    const Outcome& o = outcomes[static_cast<std::size_t>(i)];
    SCOPED_TRACE("scan " + std::to_string(i + 1));
    EXPECT_EQ(i == 3 ? kComplete : kPartial, o.status);
    EXPECT_EQ(0, o.truncations);
    EXPECT_EQ(i + 1, MetaInt(metas[static_cast<std::size_t>(i)], MKEY_GEN_SCANS_IN_COADD));
    ASSERT_NE(nullptr, o.coadd);
    EXPECT_EQ(i == 3 ? SUBTYPE_COMPLETE_COADD : SUBTYPE_PARTIAL_COADD, o.coadd->GetSubType());
    // The earlier scans are counted, this one is left to the bookkeeping.
    EXPECT_EQ(i, o.coadd->GetSourceCount());
    sum += heights[i];
    EXPECT_DOUBLE_EQ(sum, Values(o.coadd.get())[200]);
  }
  for (const Outcome& o : outcomes) CoadderRig::Account(o);
  sum = 0;
  for (int i = 0; i < 4; ++i) {
    const Outcome& o = outcomes[static_cast<std::size_t>(i)];
    sum += heights[i];
    EXPECT_EQ(i + 1, o.coadd->GetSourceCount());
    // Normalized values depend on the source count, so they are right only after the bookkeeping.
    // For scan 2 that is 2.1e6 / 2 = 1.05e6; with its count still at 1 it would read 2.1e6.
    EXPECT_DOUBLE_EQ(sum / (i + 1), Values(o.coadd.get(), false)[200]) << "scan " << i + 1;
  }
  for (MetaVals* m : metas) m->Release();
}

TEST(IgramCoadderTest, ASourceThatCannotBeReadDropsTheRunningCoadd) {
  TraceCapture trace;
  CoadderRig rig;
  Outcome first = rig.Feed(ScanShape{}, CoaddSettings{});
  ASSERT_TRUE(first.coadd);
  EXPECT_EQ(2, first.coadd->GetRefCount());  // the coadder's and ours

  Igram* unreadable = MakeScan(ScanShape{}, 2);
  // This pointer mode makes the coadder's attempt to read the scan fail, although the data itself
  // is fine.
  unreadable->SetDataPtrMode(3);
  unreadable->AddRef();  // to give it back to its pool readable
  MetaVals* meta = MakeMeta(CoaddSettings{});
  rig.Post(unreadable, meta);
  Outcome failed = rig.Next();
  EXPECT_EQ(FILTER_STATUS_FAILED, failed.status);
  EXPECT_FALSE(failed.coadd);
  EXPECT_EQ(1, trace.Count("IgramCoadder: Error in conversion\n"));
  EXPECT_EQ(1, first.coadd->GetRefCount());  // the coadder let go of it
  meta->Release();
  unreadable->SetDataPtrMode(DATAPTR_NORMALIZED);
  unreadable->Release();

  // The unreadable scan was posted as number 2 without going through Feed, whose own sequence
  // would now give 2 again. Number 3 keeps the scan numbers rising.
  Outcome next = rig.Feed(ScanShape{.scanNum = 3}, CoaddSettings{});
  // The failure already dropped the running coadd, so there is none left to hand back and no
  // truncation notice comes.
  EXPECT_EQ(0, next.truncations);
  EXPECT_EQ(kPartial, next.status);
  EXPECT_NE(first.coadd.get(), next.coadd.get());
}

TEST(IgramCoadderTest, RefusesSourcesThatAreNoInterferograms) {
  TraceCapture trace;
  CoadderRig rig;
  rig.coadder.PostMsg(new DFilterMsg(&rig.replies, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(FILTER_STATUS_FAILED, rig.Next().status);
  EXPECT_EQ(1, trace.Count("IgramCoadder: Bad pointer\n"));
  // MetaVals are a valid data object of the wrong type. They get a status of their own, apart from
  // the plain failure reported for a null source.
  rig.coadder.PostMsg(new DFilterMsg(&rig.replies, MetaValsAllocator::Instance().Alloc(-1), nullptr, nullptr,
                                     nullptr, nullptr));
  Outcome o = rig.Next();
  EXPECT_EQ(FILTER_STATUS_BAD_SOURCE, o.status);
  EXPECT_FALSE(o.coadd);
  EXPECT_EQ(1, trace.Count("IgramCoadder: Bad data type (source)\n"));
}

TEST(IgramCoadderTest, UsesDefaultSettingsAndRefusesOversizedOnes) {
  TraceCapture trace;
  CoadderRig rig;
  // No MetaVals: resolution 4, 512 phase points, pads 128 and 200, count 8.
  rig.Post(MakeScan({.n = 5000, .center = 600}, 1), nullptr);
  Outcome o = rig.Next();
  EXPECT_EQ(kPartial, o.status);
  ASSERT_TRUE(o.coadd);
  // Together 4936 points. The scan fits these defaults: 600 points left of the peak cover the 512
  // phase points, and 5000 - 600 = 4400 on the right cover the 4096.
  EXPECT_EQ(128u + 512 + 200 + 4096, o.coadd->GetSize());

  CoaddSettings huge;
  // Either value alone is a legal int32, but their sum is not. The length must be checked in a
  // wider type before a buffer is sized from it.
  huge.phasePts = std::numeric_limits<std::int32_t>::max();
  huge.padLeft = std::numeric_limits<std::int32_t>::max();
  Outcome refused = rig.Feed({.n = 5000, .center = 600, .scanNum = 2}, huge);
  EXPECT_EQ(FILTER_STATUS_FAILED, refused.status);
  EXPECT_FALSE(refused.coadd);
  EXPECT_EQ(1, trace.CountContaining("out of range"));
}

// --- With the data manager ------------------------------------------------------

class CoadderWithDataManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interferogram registration asks for partial and complete coadds only, so single scans do
    // not reach the queue. ScanInfo is registered too, because Send() waits for it before it looks
    // for a coadd.
    ASSERT_EQ(0, dm.Init());
    dm.RegisterDataNotifications(&q, DATATYPE_IGRAM, SUBTYPE_PARTIAL_COADD | SUBTYPE_COMPLETE_COADD);
    dm.RegisterDataNotifications(&q, DATATYPE_SCANINFO, SUBTYPE_SINGLET);
    dm.ApplyNotificationChanges();
  }

  // Sends one scan holding a single interferogram; returns its ScanInfo as
  // delivered and the coadd delivered after it (null when none was).
  std::pair<Owned, Owned> Send(const ScanShape& shape, const CoaddSettings& m, bool coaddExpected = true) {
    ScanInfo* si = ScanInfoAllocator::Instance().Alloc();
    si->SetMetaVals(MakeMeta(m));
    Igram* scan = MakeScan(shape, m_nScanNum++);
    si->AddSource(scan);
    // The ScanInfo holds its own reference after AddSource, so ours is given back here. The
    // MetaVals reference is handed over above and not released.
    scan->Release();
    dm.PostMsg(new DataMsg(DCN_NEW_DATA, 0, nullptr, si, nullptr, 0, DC_SCAN_WHOLE));
    std::pair<Owned, Owned> got;
    got.first = Take(DATATYPE_SCANINFO);
    // Take() checks the type, so the messages must be fetched in the order they are delivered,
    // ScanInfo first. When no coadd is expected, waiting for one would use up the full 20 seconds
    // and fail; the ScanInfo itself is searched instead.
    if (got.first && coaddExpected)
      got.second = Take(DATATYPE_IGRAM);
    else if (got.first)
      got.second.reset(static_cast<ScanInfo*>(got.first.get())->FindObject(0, DATATYPE_IGRAM));
    return got;
  }

  Owned Take(std::uint32_t type) {
    DMsg* m = ProcTakeMsg(q, kWaitMs);
    if (!m) {
      ADD_FAILURE() << "nothing delivered";
      return nullptr;
    }
    auto* d = static_cast<DataMsg*>(m);
    EXPECT_EQ(dm::DMN_NEW_DATA, d->m_nId);
    Owned obj(d->m_pObject);
    // The reference has moved to `obj`; clearing the pointer keeps the message from releasing it a
    // second time.
    d->m_pObject = nullptr;
    d->Release();
    EXPECT_TRUE(obj && obj->GetType() == type);
    return obj;
  }

  static std::int32_t Figure(const Owned& si, std::uint32_t key) {
    return MetaInt(static_cast<ScanInfo*>(si.get())->GetMetaVals(), key);
  }

  void TearDown() override { ProcDrainMessages(q); }

  // Declared before the data manager so that it outlives it: the manager is registered to post
  // into this queue.
  DQueue q;
  DataManager dm;
  std::int32_t m_nScanNum = 1;
};

TEST_F(CoadderWithDataManager, DeliversPartialAndCompleteCoaddsWithTheirFigures) {
  CoaddSettings m;
  m.count = 3;
  const std::uint32_t subtypes[] = {SUBTYPE_PARTIAL_COADD, SUBTYPE_PARTIAL_COADD, SUBTYPE_COMPLETE_COADD,
                                    SUBTYPE_PARTIAL_COADD};
  const std::int32_t inCoadd[] = {1, 2, 3, 1};
  const std::int32_t coaddNum[] = {0, 0, 0, 1};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("scan " + std::to_string(i + 1));
    auto [si, coadd] = Send(ScanShape{}, m);
    ASSERT_TRUE(si);
    ASSERT_TRUE(coadd);
    EXPECT_EQ(subtypes[i], coadd->GetSubType());
    // No test code counts here. The source count is the data manager's own bookkeeping, and it has
    // to agree with the figure the coadder wrote into the MetaVals.
    EXPECT_EQ(inCoadd[i], coadd->GetSourceCount());
    EXPECT_EQ(inCoadd[i], Figure(si, MKEY_GEN_SCANS_IN_COADD));
    EXPECT_EQ(coaddNum[i], Figure(si, MKEY_GEN_COADD_NUM));
    EXPECT_EQ(i == 2 ? 0x20 : 0x10, Figure(si, MKEY_GEN_SCAN_END_TYPE));
  }
}

TEST_F(CoadderWithDataManager, TheHundredthRejectedScanResetsTheCoadder) {
  TraceCapture trace;
  // A peak at 30 fails the limit of 64 phase points.
  const ScanShape early{.center = 30};  // too few points left of the peak
  Owned running;
  for (int i = 1; i <= 99; ++i) {
    auto [si, coadd] = Send(early, CoaddSettings{});
    ASSERT_TRUE(si && coadd) << "scan " << i;
    ASSERT_EQ(i, coadd->GetRejectCount());
    ASSERT_EQ(i, Figure(si, MKEY_GEN_REJECTS_IN_COADD));
    // Keeps the rejected run's coadd alive until the end, so the address comparison for scan 101
    // cannot be fooled by a recycled object.
    running = std::move(coadd);
  }
  EXPECT_EQ(0, trace.Count("Error: DM::ProcessingDone(): Exceeded Reject limit\n"));

  auto [si100, coadd100] = Send(early, CoaddSettings{}, false);
  ASSERT_TRUE(si100);
  EXPECT_EQ(DATASTATE_REJECTED, static_cast<ScanInfo*>(si100.get())->GetDataState());
  EXPECT_FALSE(coadd100);  // the data manager let the coadd go
  EXPECT_EQ(1, trace.Count("Error: DM::ProcessingDone(): Exceeded Reject limit\n"));

  // The reset takes effect with this scan: it truncates the old coadd, and its own coadd starts
  // with one scan and no rejects.
  auto [si101, coadd101] = Send(ScanShape{}, CoaddSettings{});
  ASSERT_TRUE(si101 && coadd101);
  EXPECT_NE(running.get(), coadd101.get());
  EXPECT_EQ(0, coadd101->GetRejectCount());
  EXPECT_EQ(1, Figure(si101, MKEY_GEN_SCANS_IN_COADD));
  EXPECT_EQ(0, Figure(si101, MKEY_GEN_REJECTS_IN_COADD));
  EXPECT_EQ(1, trace.CountContaining("IgramCoadder: Coadd Truncated (forced reset)"));
}

// Once warm, coadding takes nothing from the heap: the scan buffer, the
// coadds (from their pool) and the MetaVals entries are reused.
TEST(IgramCoadderTest, WarmCoaddingDoesNotAllocate) {
  if (!DataAllocCounter::Works()) GTEST_SKIP() << "allocation counting unavailable";
  // Free interferograms left by other tests might be too small for a
  // coadd and be replaced by new ones; nothing else holds one here.
  ASSERT_EQ(0, ProcObjectsInUse(IgramAllocator::Instance()));
  IgramAllocator::Instance().DeleteAll();
  // Calling Coadd() directly keeps messages and replies, which are heap objects of their own, out
  // of the count.
  IgramCoadder coadder;  // called directly; its task stays idle
  CoaddSettings shape;
  shape.count = 3;
  MetaVals* meta = MakeMeta(shape);
  std::vector<Igram*> scans;
  // Made before counting begins and numbered 1 to 9 without a gap, so no restart disturbs the
  // three coadds of three scans each.
  for (int i = 0; i < 9; ++i) scans.push_back(MakeScan(ScanShape{}, i + 1));
  auto run = [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      Igram* coadd = nullptr;
      EXPECT_GE(coadder.Coadd(scans[static_cast<std::size_t>(i)], meta, &coadd), 0);
      ASSERT_NE(nullptr, coadd);
      // Giving the coadd back at once lets the coadder go on using it. If the test kept it, the
      // next scan would need another object.
      coadd->Release();
    }
  };
  // The first three scans run through one whole coadd, which fills the buffers and the pool. The
  // six that are counted then complete two more, so starting a new coadd is measured as well.
  run(0, 3);
  DataAllocCounter count;
  run(3, 9);
  EXPECT_EQ(0, count.Count());
  for (Igram* s : scans) s->Release();
  meta->Release();
}

// --- Interferograms made from the emulator's raw blocks ------------------------

// The emulator replays two model scans in turn whose mirror positions differ
// by 1.9 um (about three points): coadding them takes the alignment.
TEST(IgramCoadderModelTest, CoaddsTheAlternatingEmulatorBlocks) {
  IgramCreator creator;
  CoadderRig rig;
  constexpr int kCount = 6;
  double singlePeak[2] = {0.0, 0.0};
  std::uint32_t shortest = 128 + 512 + 200 + 4096;  // the coadd's length at most
  std::vector<MetaVals*> metas;
  for (int i = 0; i < kCount; ++i) {
    const std::int32_t b = i % 2;
    const std::span<const std::int32_t> words = EmulatorBlocks::Block(b);
    RawHwData raw(static_cast<std::int32_t>(words.size()));
    raw.SetFromWords(words.data(), static_cast<std::uint32_t>(words.size()));
    raw.SetChannelPositions(1, 0);
    // The emulated instrument's settings.
    MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1);
    meta->SetInt(MKEY_HW_INSTR_TYPE, 1);
    meta->SetInt(MKEY_GEN_RES, 4);
    meta->SetInt(MKEY_GEN_PHASE_PTS, 512);
    meta->SetInt(MKEY_GEN_PAD_LEFT, 128);
    meta->SetInt(MKEY_GEN_PAD_RIGHT, 200);
    meta->SetInt(MKEY_GEN_COADD_COUNT, kCount);
    meta->SetInt(MKEY_GEN_COLLECT_ID, 1);
    std::int32_t status = -1;
    Igram* scan = creator.CreateIgram(&raw, meta, &status);
    ASSERT_NE(nullptr, scan) << "block " << b;
    scan->SetScanNum(i + 1);
    scan->SetSubType(SUBTYPE_SINGLET);
    // A coadd is no longer than its scans, so the 4936 points the settings allow shrink to the
    // shortest scan made.
    shortest = std::min(shortest, scan->GetSize());
    if (i < 2) {
      IgramStats st{};
      scan->GetStats(&st, true);
      singlePeak[b] = st.peakValue;
    }
    metas.push_back(meta);
    // The scan belongs to the message from here on, which is why its number, size and peak are
    // dealt with before this line.
    rig.Post(scan, meta);
    Outcome o = rig.Next();
    SCOPED_TRACE("scan " + std::to_string(i + 1));
    EXPECT_EQ(i + 1 < kCount ? kPartial : kComplete, o.status);
    EXPECT_EQ(0, o.truncations);
    EXPECT_EQ(i + 1, MetaInt(meta, MKEY_GEN_SCANS_IN_COADD));
    EXPECT_EQ(0, MetaInt(meta, MKEY_GEN_REJECTS_IN_COADD));
    if (i + 1 == kCount) {
      ASSERT_TRUE(o.coadd);
      EXPECT_EQ(shortest, o.coadd->GetSize());
      EXPECT_EQ(kCount, o.coadd->GetSourceCount());
      // Aligned, the average keeps the depth of the single centerbursts.
      IgramStats avg{};
      static_cast<Igram*>(o.coadd.get())->GetStats(&avg, false);
      // Six scans hold each of the two blocks three times, so the average peak is the plain mean
      // of the two single peaks. Added without alignment, bursts about three points apart would
      // partly cancel and the result would fall outside the 1% allowed.
      const double expected = (singlePeak[0] + singlePeak[1]) / 2;
      // Makes sure the blocks really have a deep negative burst; with a peak near zero the
      // relative tolerance below would mean little.
      EXPECT_LT(expected, -6.0e6);
      EXPECT_NEAR(expected, avg.peakValue, 0.01 * std::fabs(expected));
    }
  }
  for (MetaVals* m : metas) m->Release();
}

}  // namespace
