/*
 * Drives the instrument object on the emulator channel, through mKeplo or directly through
 * FtirImpl, and checks refusals, registrations, delivery, shutdown and beam arithmetic. A
 * collection test connects, registers for types, applies the registrations and starts; objects
 * then reach a callback or a window while the test waits. The plain callbacks write to the
 * fixture's recorder through a global pointer, and the vectors in it are read under its lock. Each
 * delivered object carries a reference that the receiver must release, which the pool counts
 * confirm.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "DataManager.h"
#include <nalto/DataTypes.h>
#include "FtirImpl.h"
#include <nalto/KeyIds.h>
#include "DataAllocators.h"
#include "ProcTestSupport.h"
#include "TestWait.h"
#include <nalto/mKeplo.h>

using namespace nalto;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Collects what the callbacks of one instrument object receive. Callbacks
// are plain functions, so the test in progress publishes its recorder here.
struct Recorder {
  // Guards the vectors, which callbacks extend while a test is waiting on them.
  std::mutex lock;
  std::vector<std::uint32_t> types;
  // The first callback argument, to be compared with what ApplyNotificationChanges returned.
  std::vector<std::uint32_t> generations;
  std::vector<std::int32_t> collectIds;
  std::vector<std::uint32_t> statuses;
  // Counts ScanInfo objects only. It is atomic so that a wait can poll it without taking the lock.
  std::atomic<int> scans{0};
};
// The callbacks use this without a null check, so none may run outside SetUp and TearDown. Each
// test keeps its instrument object local to its body, so it is destroyed before TearDown clears
// the pointer.
Recorder* g_rec = nullptr;

void OnData(std::uint32_t generation, std::intptr_t object) {
  auto* obj = reinterpret_cast<GenericData*>(object);
  {
    // The object is read before its release; the lock covers only the recording.
    std::lock_guard<std::mutex> g(g_rec->lock);
    g_rec->types.push_back(obj->GetType());
    g_rec->generations.push_back(generation);
    if (obj->GetType() == DATATYPE_SCANINFO) {
      // The type was checked just above, which makes the downcast valid.
      auto* si = static_cast<ScanInfo*>(obj);
      g_rec->collectIds.push_back(si->GetCollectId());
      ++g_rec->scans;
    }
  }
  // Gives back the reference that came with the call. Without it the object would never return to
  // its pool and the in-use checks below would fail. It must not be touched after this.
  obj->Release();
}

void OnStatus(std::uint32_t code, std::intptr_t) {
  std::lock_guard<std::mutex> g(g_rec->lock);
  g_rec->statuses.push_back(code);
}

class mKeploTest : public ::testing::Test {
 protected:
  void SetUp() override { g_rec = &rec; }
  void TearDown() override { g_rec = nullptr; }
  Recorder rec;
};

TEST_F(mKeploTest, StaticAnswers) {
  struct Case {
    std::uint32_t type, sub;
  };
  // A single type bit yields the mask of its subtypes, or 0 if it has none. The last case combines
  // bits 0x1 and 0x2: each alone gives 0x1, but together they give 0.
  for (Case c :
       {Case{0x1, 0x1}, Case{0x2, 0x1}, Case{0x4, 0x1}, Case{0x8, 0x1}, Case{0x40, 0x1}, Case{0x400, 0x1},
        Case{0x10, 0x31}, Case{0x100, 0x301}, Case{0x200, 0}, Case{0x8000, 0}, Case{0x3, 0}})
    EXPECT_EQ(FtirImpl::GetAvailSubTypes(c.type), c.sub) << std::hex << c.type;
  struct Res {
    std::int32_t res, pts;
  };
  // For 1, 2, 4, 8 and 16 the result is 16384 divided by the resolution, so 8 gives 2048. The
  // values 3, 0 and -1 fall back to 4096 points.
  for (Res r : {Res{1, 16384}, Res{2, 8192}, Res{3, 4096}, Res{4, 4096}, Res{8, 2048}, Res{16, 1024},
                Res{0, 4096}, Res{-1, 4096}})
    EXPECT_EQ(mKeplo::CalcResPts(r.res), r.pts) << r.res;
}

TEST_F(mKeploTest, RefusalsBeforeAndDuringConnection) {
  mKeplo k;
  EXPECT_EQ(k.StartContinuousData(), -1) << "no data task before a connection";
  EXPECT_EQ(k.StopContinuousData(), -1);
  // A refused Connect leaves the object unconnected, which is why the Disconnect after it returns
  // -1.
  EXPECT_EQ(k.Connect(static_cast<CommType>(55)), -3);
  EXPECT_EQ(k.Disconnect(), -1);
  EXPECT_EQ(k.RefreshDevices(), 0);
  // Each call returns the next generation number, even with no connection and nothing registered.
  EXPECT_EQ(k.ApplyNotificationChanges(), 1);
  EXPECT_EQ(k.ApplyNotificationChanges(), 2);
  ASSERT_EQ(k.Connect(CommType_Emulator), 0);
  EXPECT_EQ(k.GetCommType(), CommType_Emulator);
  EXPECT_EQ(k.GetAvailTypes(), 0xEF5Fu);
  EXPECT_EQ(k.StopContinuousData(), -1) << "stop when idle";
  EXPECT_EQ(k.StartContinuousData(), 0);
  // There is no wait after the first start, so the refusal must hold whether or not the data task
  // has passed that start on yet.
  EXPECT_EQ(k.StartContinuousData(), -1) << "second start without a stop";
  EXPECT_EQ(k.RestartContinuousData(), -1);
  // The refused calls have left the running collection alone, so this stop still succeeds.
  EXPECT_EQ(k.StopContinuousData(), 0);
}

TEST_F(mKeploTest, ConnectWhileScanningIsRefused) {
  // Used directly because the test needs the data manager behind it to see when collecting begins.
  FtirImpl impl;
  ASSERT_EQ(impl.Connect(CommType_Emulator, nullptr), 0);
  ASSERT_EQ(impl.StartContinuousData(), 0);
  // The start reaches the data manager through the data task.
  ASSERT_TRUE(WaitUntil([&] { return impl.GetDataManager()->IsCollecting(); }, 20000));
  // By now the collection is known to run, so this tests a live scan and not a pending start. The
  // run survives the refusal, as the stop below returns 0.
  EXPECT_EQ(impl.Connect(CommType_Emulator, nullptr), -1);
  EXPECT_EQ(impl.StopContinuousData(), 0);
}

TEST_F(mKeploTest, RegistrationsMergeSubtypesAndClearingUnknownChangesNothing) {
  FtirImpl impl;
  MsgNotifyNode first{nullptr, 0, OnData, 0x20};
  impl.RegisterDataNotifications(first, 0x10);
  MsgNotifyNode both{nullptr, 0, OnData, 0x01};
  // The node is changed by the call. At type bit 0x10 its 0x01 joins the earlier 0x20 to make
  // 0x21, which is written back; bit 0x100 then receives 0x21 although only 0x01 was asked for.
  impl.RegisterDataNotifications(both, 0x10 | 0x100);
  EXPECT_EQ(impl.GetRegisteredSubTypes(0x10), 0x21u);
  EXPECT_EQ(impl.GetRegisteredSubTypes(0x100), 0x21u) << "merged flags carry to later bits";
  EXPECT_EQ(both.dwSubTypes, 0x21u);
  impl.ClearDataNotifications(0x400);
  EXPECT_EQ(impl.GetRegisteredSubTypes(0x10), 0x21u);
  // Clears one of two types that were registered together; the other keeps its flags.
  impl.ClearDataNotifications(0x10);
  EXPECT_EQ(impl.GetRegisteredSubTypes(0x10), 0u);
  EXPECT_EQ(impl.GetRegisteredSubTypes(0x100), 0x21u);
}

TEST_F(mKeploTest, ScanStateFromMetadata) {
  mKeplo k;
  struct Case {
    bool withState;
    std::int32_t state;
    bool withDetails;
    std::int32_t details;
    std::uint32_t expect;
  };
  // Details come back only when the state is 0x10000000 and details are set, so just the second
  // case yields 0x44. States 2 and 0x20000000 give 0 even with details present.
  for (Case c : {Case{true, 2, true, 7, 0}, Case{true, 0x10000000, true, 0x44, 0x44},
                 Case{true, 0x10000000, false, 0, 0}, Case{false, 0, false, 0, 0},
                 Case{true, 0x20000000, true, 9, 0}}) {
    auto* si = static_cast<ScanInfo*>(k.AllocDataObject(DATATYPE_SCANINFO, 0));
    ASSERT_NE(si, nullptr);
    // The pointer is kept because the values are written through it after the ScanInfo has taken
    // it.
    MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1);
    si->SetMetaVals(meta);  // stores the defaults of absent keys
    // The state is written after SetMetaVals, so it replaces any default stored there. A case
    // without a state gets 0x20000000 explicitly.
    if (c.withState)
      meta->SetStatusInt(MKEY_GEN_DATASTATE, c.state);
    else
      meta->SetStatusInt(MKEY_GEN_DATASTATE, 0x20000000);
    if (c.withDetails) meta->SetStatusInt(MKEY_GEN_DATASTATE_DETAILS, c.details);
    EXPECT_EQ(k.GetScanState(si), c.expect);
    si->Release();
  }
  EXPECT_EQ(k.GetScanState(nullptr), 0u);
}

TEST_F(mKeploTest, EmulatorCollectionDeliversScansThenStopsAfterQuiet) {
  mKeplo k;
  k.RegisterStatusNotifications(OnStatus);
  ASSERT_EQ(k.Connect(CommType_Emulator), 0);
  k.RegisterDataNotifications(DATATYPE_SCANINFO | DATATYPE_RAWHWDATA | DATATYPE_METAVALS, SUBTYPE_SINGLET,
                              OnData);
  const std::int32_t gen = k.ApplyNotificationChanges();
  EXPECT_EQ(gen, 1);
  // Baselines are taken after connecting and before starting, so they include whatever the
  // connection itself holds and later differences come from the collection.
  const std::int32_t rawInUse = ProcObjectsInUse(RawHwDataAllocator::Instance());
  const std::int32_t siInUse = ProcObjectsInUse(ScanInfoAllocator::Instance());
  const std::int32_t metaInUse = ProcObjectsInUse(MetaValsAllocator::Instance());
  // Requested before the start so that every ScanInfo recorded in this run carries this id, as
  // checked below.
  const std::uint32_t id = k.StartNewCollect(DmCollect_Sample);
  ASSERT_EQ(k.StartContinuousData(), 0);
  ASSERT_TRUE(WaitUntil([&] { return rec.scans.load() >= 3; }, 30000)) << rec.scans.load();
  ASSERT_EQ(k.StopContinuousData(), 0);
  // Read after the stop call has returned, so the time spent in that call does not count towards
  // the quiet period.
  auto stopAt = Clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(rec.lock);
        return !rec.statuses.empty();
      },
      30000));
  EXPECT_GE(Clock::now() - stopAt, milliseconds(1500)) << "the stop is reported after the quiet period";
  {
    std::lock_guard<std::mutex> g(rec.lock);
    EXPECT_EQ(rec.statuses.front(), DMN_STOPPED_COLLECTING);
    // The registrations are not applied again during the run, so one generation must cover all
    // deliveries.
    for (auto g2 : rec.generations) EXPECT_EQ(g2, static_cast<std::uint32_t>(gen));
    for (auto cid : rec.collectIds) EXPECT_EQ(static_cast<std::uint32_t>(cid), id);
    // Each scan: ScanInfo first, then its objects.
    ASSERT_GE(rec.types.size(), 3u);
    EXPECT_EQ(rec.types[0], DATATYPE_SCANINFO);
    int raw = 0, meta = 0;
    for (auto t : rec.types) {
      raw += t == DATATYPE_RAWHWDATA;
      meta += t == DATATYPE_METAVALS;
    }
    // A stop clears the delivery flag at once, so the objects of a scan
    // whose ScanInfo was delivered just before it may be released
    // undelivered: at most the last scan is cut short.
    const int scans = rec.scans.load();
    // With 3 scans recorded, 2 or 3 raw objects are accepted, and likewise for the MetaVals.
    EXPECT_GE(raw, scans - 1);
    EXPECT_LE(raw, scans);
    EXPECT_GE(meta, scans - 1);
    EXPECT_LE(meta, scans);
  }
  // Everything delivered was released by the callback: nothing is lost.
  // A ScanInfo goes back to its pool only after its reset has released its
  // sources, so the three pools settle in no fixed order.
  WaitUntil([&] {
    return ProcObjectsInUse(RawHwDataAllocator::Instance()) == rawInUse &&
           ProcObjectsInUse(ScanInfoAllocator::Instance()) == siInUse &&
           ProcObjectsInUse(MetaValsAllocator::Instance()) == metaInUse;
  });
  // The result of the wait is not used; these separate checks show which pool failed to settle.
  EXPECT_EQ(ProcObjectsInUse(RawHwDataAllocator::Instance()), rawInUse);
  EXPECT_EQ(ProcObjectsInUse(ScanInfoAllocator::Instance()), siInUse);
  EXPECT_EQ(ProcObjectsInUse(MetaValsAllocator::Instance()), metaInUse);
}

TEST_F(mKeploTest, UnregisteredAndUndeliveredObjectsGoBackToTheirPools) {
  mKeplo k;
  ASSERT_EQ(k.Connect(CommType_Emulator), 0);
  // Only MetaVals registered: ScanInfo and raw data reach the data task
  // unregistered and are released there.
  k.RegisterDataNotifications(DATATYPE_METAVALS, SUBTYPE_SINGLET, OnData);
  k.ApplyNotificationChanges();
  // Taken while idle, so the raw data made during the run must bring the count back to this value.
  const std::int32_t rawInUse = ProcObjectsInUse(RawHwDataAllocator::Instance());
  ASSERT_EQ(k.StartContinuousData(), 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(rec.lock);
        return rec.types.size() >= 2;
      },
      30000));
  {
    std::lock_guard<std::mutex> g(rec.lock);
    for (auto t : rec.types) EXPECT_EQ(t, DATATYPE_METAVALS);
  }
  k.StopContinuousData();
  // Objects may still be on their way through the data task after the stop, so the count is
  // awaited and not checked at once.
  EXPECT_TRUE(WaitUntil([&] { return ProcObjectsInUse(RawHwDataAllocator::Instance()) == rawInUse; }, 20000));
}

TEST_F(mKeploTest, WindowNotificationsCarryGenerationAndObject) {
  mKeplo k;
  NotificationWindow wnd;
  // Windows returns an id that is unique to this string, so it cannot clash with another message
  // of the window.
  const std::uint32_t msgId = RegisterWindowMessageA("WM_TEST_NALTO_DATA");
  ASSERT_EQ(k.Connect(CommType_Emulator), 0);
  k.RegisterDataNotifications(DATATYPE_SCANINFO, SUBTYPE_SINGLET, &wnd, msgId);
  k.ApplyNotificationChanges();
  // Applying twice makes the generation 2, so the check on wParam shows that messages carry the
  // latest number and not the first.
  const std::int32_t gen = k.ApplyNotificationChanges();
  EXPECT_EQ(gen, 2);
  ASSERT_EQ(k.StartContinuousData(), 0);
  NotificationWindow::Message m{};
  ASSERT_TRUE(wnd.GetMessage(&m, 20000));
  EXPECT_EQ(m.msg, msgId);
  EXPECT_EQ(m.wParam, static_cast<std::uintptr_t>(gen));
  // The message holds the object's address and a reference with it, so whoever takes the message
  // must release the object.
  auto* obj = reinterpret_cast<GenericData*>(m.lParam);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->GetType(), DATATYPE_SCANINFO);
  obj->Release();
  k.StopContinuousData();
  // Drain what else arrived so every reference goes back.
  while (wnd.GetMessage(&m, 0)) reinterpret_cast<GenericData*>(m.lParam)->Release();
}

TEST_F(mKeploTest, DestroyDuringCollectionIsPromptAndClean) {
  // Declared outside the block to outlive the instrument object. It is set again as the last step
  // inside, so the interval measured is that of the destructor.
  auto t0 = Clock::now();
  {
    mKeplo k;
    ASSERT_EQ(k.Connect(CommType_Emulator), 0);
    // Registers all 16 low type bits, and 0x331 joins the subtype masks 0x1, 0x31 and 0x301 seen
    // in StaticAnswers, so plenty of objects may be in flight at destruction.
    k.RegisterDataNotifications(0xFFFF, 0x331, OnData);
    k.ApplyNotificationChanges();
    ASSERT_EQ(k.StartContinuousData(), 0);
    // Waiting for one scan ensures that the collection is really under way when the object is
    // destroyed.
    ASSERT_TRUE(WaitUntil([&] { return rec.scans.load() >= 1; }, 20000));
    t0 = Clock::now();
  }
  const auto destroyMs = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
  EXPECT_LT(destroyMs, 1000);
}

TEST_F(mKeploTest, BackgroundSubrangeAndSpectrumOnDemand) {
  mKeplo k;
  std::vector<double> data(11);
  // Eleven points from 1000 to 2000 lie 100 apart, so the value at x is 100 + (x - 1000) / 100; at
  // 1500 it is 105.
  for (int i = 0; i < 11; ++i) data[static_cast<std::size_t>(i)] = 100.0 + i;
  SBeam* bk = nullptr;
  ASSERT_EQ(k.SetBackground(&bk, data.data(), 11, 1000.0, 2000.0, 4), 0);
  ASSERT_NE(bk, nullptr);
  EXPECT_EQ(bk->GetSize(), 11u);
  EXPECT_EQ(bk->GetResolution(), 4);
  SBeam* empty = nullptr;
  // Null data is accepted with a count of 0 and still yields a beam, which has to be released like
  // the others.
  EXPECT_EQ(k.SetBackground(&empty, nullptr, 0, 1000.0, 2000.0, 4), 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetSize(), 0u);

  // Descending cut: a > b gives the points from a down to b.
  SBeam* cut = nullptr;
  ASSERT_EQ(k.CreateSBeamFromSubrange(&cut, bk, 1500.0, 1200.0), 0);
  // The points are 1500, 1400, 1300 and 1200, both ends included, with values from 105 down to
  // 102.
  ASSERT_EQ(cut->GetSize(), 4u);
  double x0, x1;
  cut->GetXRange(&x0, &x1);
  EXPECT_DOUBLE_EQ(x0, 1500.0);
  EXPECT_DOUBLE_EQ(x1, 1200.0);
  EXPECT_DOUBLE_EQ(cut->GetXAt(0), 1500.0);
  EXPECT_DOUBLE_EQ(cut->GetValueAt(1500.0), 105.0);
  EXPECT_DOUBLE_EQ(cut->GetValueAt(1200.0), 102.0);
  // Wider than the source: clamped to its ends.
  SBeam* wide = nullptr;
  ASSERT_EQ(k.CreateSBeamFromSubrange(&wide, bk, 0.0, 9000.0), 0);
  EXPECT_EQ(wide->GetSize(), 11u);
  // An empty source gives an empty copy, never a read past its buffer.
  SBeam* fromEmpty = nullptr;
  ASSERT_EQ(k.CreateSBeamFromSubrange(&fromEmpty, empty, 1000.0, 1500.0), 0);
  EXPECT_EQ(fromEmpty->GetSize(), 0u);

  // Spectrum over the common range of partly overlapping beams.
  std::vector<double> sdata(11, 50.0);
  SBeam* sm = nullptr;
  // SetBackground serves here just to build a beam, the sample, with points from 1500 to 2500.
  // ComputeSpectrum is given both beams explicitly.
  ASSERT_EQ(k.SetBackground(&sm, sdata.data(), 11, 1500.0, 2500.0, 4), 0);
  Spectrum* spectrum = k.ComputeSpectrum(bk, sm, 1);
  ASSERT_NE(spectrum, nullptr);
  double lo, hi;
  spectrum->GetXRange(&lo, &hi);
  // Taking the minimum and maximum keeps the check independent of the direction in which the range
  // is reported.
  EXPECT_DOUBLE_EQ(std::min(lo, hi), 1500.0);
  EXPECT_DOUBLE_EQ(std::max(lo, hi), 2000.0);
  // The beams share 1500 to 2000, which at a spacing of 100 makes 6 points.
  ASSERT_EQ(spectrum->GetSize(), 6u);
  // Background 105 ... 110 over the overlap, sample 50: A = -log10(50 / B).
  EXPECT_NEAR(spectrum->GetValueAt(1500.0), -std::log10(50.0 / 105.0), 1e-12);
  // At 2000 the background is 110, so the result is log10(2.2), about 0.342.
  EXPECT_NEAR(spectrum->GetValueAt(2000.0), -std::log10(50.0 / 110.0), 1e-12);
  EXPECT_EQ(spectrum->GetSourceCount(), 2);
  spectrum->Release();
  // Each beam was handed out with a reference, the empty ones included, so all six are given back.
  for (SBeam* s : {bk, empty, cut, wide, fromEmpty, sm}) s->Release();
}

}  // namespace
