/*
 * Runs the built-in filter self-test through mKeplo and checks the pieces it is made from: the
 * settings it creates, its two small scans, and the conversion of such a scan to an interferogram.
 * Data objects come from shared pools and are handed back with Release, so object counts before
 * and after show leaks. The last test repeats the self-test on a second thread while the emulator
 * delivers single beams.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DataObjTestSupport.h"
#include <nalto/DataTypes.h>
#include "FilterTest.h"
#include <nalto/Igram.h>
#include "DataAllocators.h"
#include "IgramCreator.h"
#include "ProcTestSupport.h"
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include "TestWait.h"
#include <nalto/mKeplo.h>

using namespace nalto;

namespace {

// A snapshot of how many objects are in use in each of the four pools; the defaulted comparison
// checks all four counts.
struct PoolCounts {
  std::int32_t raw, meta, igram, sbeam;
  static PoolCounts Now() {
    return {ProcObjectsInUse(RawHwDataAllocator::Instance()), ProcObjectsInUse(MetaValsAllocator::Instance()),
            ProcObjectsInUse(IgramAllocator::Instance()), ProcObjectsInUse(SBeamAllocator::Instance())};
  }
  bool operator==(const PoolCounts&) const = default;
};

TEST(FilterTestTest, SelectionRepetitionsAndPoolsUnchanged) {
  mKeplo k;
  struct Case {
    std::int32_t test, count, expect;
  };
  // Test numbers outside 0 to 2 give -1. Zero and negative repetition counts are accepted and
  // return 0.
  const Case cases[] = {{3, 10, -1}, {-1, 10, -1}, {0, 1, 0},  {0, 0, 0}, {0, -7, 0},
                        {0, 10, 0},  {1, 10, 0},   {2, 10, 0}, {2, 3, 0}};
  for (const Case& c : cases) {
    // Taken per case, after k exists, so k's own objects are in the baseline and a leak is
    // reported for the case that caused it.
    const PoolCounts before = PoolCounts::Now();
    EXPECT_EQ(k.RunFilterTest(c.test, c.count), c.expect) << c.test << "," << c.count;
    // The settings list, the test scans and every conversion result went
    // back to their pools.
    EXPECT_TRUE(PoolCounts::Now() == before) << c.test << "," << c.count;
  }
}

TEST(FilterTestTest, TestSettingsAndScans) {
  MetaVals* meta = nalto::FilterTest::MakeSettings();
  ASSERT_NE(meta, nullptr);
  std::int32_t v = 0;
  EXPECT_EQ(meta->GetInt(MKEY_GEN_PAD_RIGHT, &v), 0);
  EXPECT_EQ(v, 200);
  EXPECT_EQ(meta->GetInt(MKEY_HW_SERVO_MODE, &v), 0);
  EXPECT_EQ(v, 4);
  meta->Release();
  RawHwData* scans[2] = {};
  nalto::FilterTest::MakeScans(scans);
  for (RawHwData* s : scans) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetSize(), 2u);
    EXPECT_EQ(s->GetFirstChannelPos(), 1);
    EXPECT_EQ(s->GetSecondChannelPos(), 0);
    s->Release();
  }
}

// A block of exactly two words: the conversion must stay inside it (an
// address-sanitized build catches any read beyond).
TEST(FilterTestTest, TwoWordScanIsReadInsideItsBuffer) {
  DataRef<RawHwData> owned(new RawHwData(2));
  // Borrowed from owned, so it is not released by hand, unlike ig and meta below.
  RawHwData* raw = owned.get();
  const std::int32_t words[2] = {0, 0};
  raw->SetChannelPositions(1, 0);
  ASSERT_EQ(raw->SetFromWords(words, 2), 2);
  IgramCreator creator;
  MetaVals* meta = nalto::FilterTest::MakeSettings();
  std::int32_t status = -99;
  Igram* ig = creator.CreateIgram(raw, meta, &status);
  EXPECT_EQ(ig, nullptr) << "no laser crossings, no interferogram";
  if (ig) ig->Release();
  if (meta) meta->Release();
}

// The self-test runs on the caller's thread beside a collection whose
// chain computes single beams under the same engine mutex.
TEST(FilterTestTest, SelfTestBesideARunningCollection) {
  // Static because the notification lambda captures nothing; it outlives one run of the test,
  // hence the reset.
  static std::atomic<int> beams{0};
  beams = 0;
  mKeplo k;
  ASSERT_EQ(k.Connect(CommType_Emulator), 0);
  k.RegisterDataNotifications(DATATYPE_SBEAM, SUBTYPE_SINGLET, [](std::uint32_t, std::intptr_t obj) {
    ++beams;
    reinterpret_cast<GenericData*>(obj)->Release();
  });
  k.ApplyNotificationChanges();
  ASSERT_EQ(k.StartContinuousData(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0}, failures{0};
  std::thread tester([&] {
    while (!stop) {
      for (std::int32_t t = 0; t < 3; ++t)
        if (k.RunFilterTest(t, 6) != 0) ++failures;
      // Counted after all three tests, so one run is a full round.
      ++runs;
    }
  });
  const bool got = WaitUntil([&] { return beams.load() >= 2 && runs.load() >= 2; }, 30000);
  // Stop and join before checking the results: a std::thread destroyed while still joinable ends
  // the process.
  stop = true;
  tester.join();
  EXPECT_EQ(k.StopContinuousData(), 0);
  EXPECT_TRUE(got) << beams.load() << " single beams, " << runs.load() << " self-test rounds";
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
