/*
 * Drives a ColdDataCollector against a simulated firmware and checks what it reports. Rig joins
 * the collector, a SimTransport and a FirmwareSim, and gives two queues: scans and notices come
 * out on data, and answers to a posted command on requester. A typical test connects, chooses data
 * types, sets up a fault in the simulator, posts a start and waits for the messages that should
 * follow. The collector works at its own pace, so the tests wait with time limits instead of
 * expecting a result at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "AcqScanQueue.h"
#include "ColdDataCollector.h"
#include <nalto/DMsg.h>
#include "DataMsg.h"
#include <nalto/DataTypes.h>
#include "EmulatorBlocks.h"
#include "FirmwareSim.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include <nalto/ScanInfo.h>
#include "SimTransport.h"
#include <nalto/SystemVals.h>
#include "TestWait.h"
#include "TraceCapture.h"

namespace {

using namespace nalto;
using std::chrono::milliseconds;

// A transport that, once closed, reports the link as lost rather than as
// not connected (as a USB link whose library object is gone does).
class LostWhenClosedTransport : public SimTransport {
 public:
  using SimTransport::SimTransport;
  std::int32_t GetConnState() override { return IsOpen() ? SimTransport::GetConnState() : CONN_LOST; }
};

// A collector over the simulator at 1/50 of the real waits, with queues
// standing in for the data manager and for a requester.
struct Rig {
  AcqScanQueue data, requester;
  std::shared_ptr<FirmwareSim> sim;
  // For looking at the transport only: Rig passes it to the collector and does not delete it.
  SimTransport* transport = nullptr;
  std::unique_ptr<ColdDataCollector> cdc;

  explicit Rig(FirmwareSimConfig cfg = {}, CollectorTimings timings = CollectorTimings::Scaled(50),
               milliseconds readTimeout = milliseconds(300), bool lostWhenClosed = false) {
    sim = std::make_shared<FirmwareSim>(cfg);
    // The USB profile runs as channel 201 and the network profile as 2; HandshakeVariants checks
    // that the collector reports 201.
    const std::int32_t comm = cfg.profile == FirmwareSimConfig::Profile::Usb ? 201 : 2;
    transport = lostWhenClosed ? new LostWhenClosedTransport(sim, comm, readTimeout)
                               : new SimTransport(sim, comm, readTimeout);
    cdc = std::make_unique<ColdDataCollector>(transport, timings);
    cdc->Init();
    cdc->SetDataQueue(data.Queue());
  }
  // The collector must go first, while the queues it posts to and the simulator are still there.
  ~Rig() { cdc.reset(); }

  void Post(std::uint32_t code) {
    // The requester queue goes along as the place for answers, which is why a stop is confirmed
    // there and not on data.
    cdc->PostMsg(new DMsg(code, 0, requester.Queue(), cdc->GetInputQueue(), 0));
  }
  // The next message of `code` on `q` within `ms`, skipping (and counting)
  // scans and other messages.
  AcqMsgPtr WaitFor(AcqScanQueue& q, std::uint32_t code, int ms = 10000, int* scans = nullptr) {
    // A message that is passed over is not put back, so a test has to wait for the messages of one
    // queue in the order they come. Next waits in 20 ms steps, so the limit is overrun by about
    // one step at most.
    const auto end = std::chrono::steady_clock::now() + milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      AcqMsgPtr m = q.Next(20);
      if (!m) continue;
      if (m->m_nId == code) return m;
      if (scans && m->m_nId == DCN_NEW_DATA) ++*scans;
    }
    return nullptr;
  }
  // Collects `n` scans (posting a start first), then stops.
  std::vector<AcqMsgPtr> CollectScans(int n) {
    std::vector<AcqMsgPtr> scans;
    Post(DC_START_COLLECTING);
    while (static_cast<int>(scans.size()) < n) {
      AcqMsgPtr m = WaitFor(data, DCN_NEW_DATA);
      // No scan for 10 s ends the loop early with fewer than n, so callers check the size.
      if (!m) break;
      scans.push_back(std::move(m));
    }
    Post(DC_STOP_COLLECTING);
    // Waiting for the answer lets the collector handle the stop before a caller reads the
    // simulator's counts.
    WaitFor(requester, DCN_STOPPED_COLLECTING);
    return scans;
  }
};

// Gives null when AsData gives none. m_pObject is taken to be a ScanInfo without a check, so pass
// DCN_NEW_DATA messages only.
ScanInfo* ScanOf(const AcqMsgPtr& m) {
  auto* d = AcqScanQueue::AsData(m);
  return d ? static_cast<ScanInfo*>(d->m_pObject) : nullptr;
}

// Compares the whole type, not single bits, and returns the first match. Empty slots are passed
// over, and null means that the scan has no such source.
GenericData* SourceOfType(ScanInfo* scan, std::uint32_t type) {
  for (std::int32_t i = 0; i < scan->GetSourceCount(); ++i)
    if (GenericData* s = scan->GetSource(i); s && s->GetType() == type) return s;
  return nullptr;
}

// Copies the object while it is locked, so the result can be compared after the unlock. GetSize is
// used as a count of 32-bit words, so this fits objects with 4-byte elements only.
std::vector<std::int32_t> Words(GenericData* obj) {
  void* p = nullptr;
  obj->LockForRead(&p);
  std::vector<std::int32_t> w(static_cast<const std::int32_t*>(p),
                              static_cast<const std::int32_t*>(p) + obj->GetSize());
  obj->UnlockAfterRead(DATASTATE_UNCHANGED);
  return w;
}

// ------------------------------------------------------------- handshake

TEST(ColdCollectorConnectTest, HandshakeVariants) {
  struct Case {
    const char* name;
    std::uint16_t version, flags;
    // Arms a fault in the simulator between building the Rig and Connect; null for none. The
    // expected code tells which step failed: -2 for no answer, -4 for a rejected connect, -3 for
    // post-connect.
    std::function<void(FirmwareSim&)> fault;
    std::int32_t expect;
  };
  const std::vector<Case> cases = {
      {"plain", 0x012A, 0, nullptr, 0},
      {"connect flags", 0x012A, 0x8001, nullptr, 0},
      {"older command version", 0x0129, 0, nullptr, 0},
      {"rejected", 0x012A, 0, [](FirmwareSim& s) { s.FailNextReply(0x41, SIM_CONNECT); }, -4},
      {"connect unanswered", 0x012A, 0, [](FirmwareSim& s) { s.SilenceReplies(1); }, -2},
      {"post-connect failed", 0x012A, 0, [](FirmwareSim& s) { s.FailNextReply(0x41, SIM_POSTCONNECT); }, -3},
  };
  for (const auto& c : cases) {
    FirmwareSimConfig cfg;
    cfg.commandVersion = c.version;
    cfg.connectFlags = c.flags;
    Rig rig(cfg);
    if (c.fault) c.fault(*rig.sim);
    EXPECT_EQ(rig.cdc->Connect(), c.expect) << c.name;
    if (c.expect == 0) {
      EXPECT_EQ(rig.cdc->GetConnState(), CONN_GOOD) << c.name;
      EXPECT_EQ(rig.cdc->GetFwCmdVersion(), c.version) << c.name;
      EXPECT_EQ(rig.cdc->GetCommType(), 201) << c.name;
      std::uint32_t s = 0, co = 0, simS = 0, simC = 0;
      rig.cdc->GetAvailTypes(&s, &co);
      rig.sim->AvailableTypes(&simS, &simC);
      EXPECT_EQ(s, simS) << c.name;
      EXPECT_EQ(co, simC) << c.name;
      // Both value lists came from the firmware.
      std::int32_t fw = 0;
      EXPECT_EQ(rig.cdc->GetSystemVals()->GetInt(SYSKEY_FW_VER, &fw), 0) << c.name;
      EXPECT_GT(rig.cdc->GetCurrentSettings()->GetSize(), 0u) << c.name;
    } else {
      EXPECT_EQ(rig.cdc->GetConnState(), CONN_NONE) << c.name;
      EXPECT_FALSE(rig.transport->IsOpen()) << c.name;  // closed after the failure
    }
  }
}

// Unlike Connect, which answers the same rejection with -4, a closed transport and CONN_NONE,
// Reconnect gives -2 and keeps the link open but lost.
TEST(ColdCollectorConnectTest, ReconnectRulesAndLostState) {
  Rig rig;
  // Reconnect: a rejected connect leaves the transport open and the state
  // lost; Connect and Reconnect then refuse without touching the transport.
  rig.sim->FailNextReply(0x41, SIM_CONNECT);
  EXPECT_EQ(rig.cdc->Reconnect(), -2);
  EXPECT_EQ(rig.cdc->GetConnState(), CONN_LOST);
  EXPECT_TRUE(rig.transport->IsOpen());
  // An unchanged command count shows that the two refusals below sent nothing.
  const std::size_t before = rig.sim->Commands().size();
  EXPECT_EQ(rig.cdc->Connect(), -2);
  EXPECT_EQ(rig.cdc->Reconnect(), -2);
  EXPECT_EQ(rig.sim->Commands().size(), before);
}

// ------------------------------------------------------------- scans

TEST(ColdCollectorScanTest, UsbScansCarryTheFirmwaresRawBlocksAndMetaVals) {
  FirmwareSimConfig cfg;
  cfg.chunkSize = 4096;  // many chunks per block
  cfg.rawPadWords = 3;   // padding the host drops
  Rig rig(cfg);
  ASSERT_EQ(rig.cdc->Connect(), 0);
  rig.cdc->SetDataTypes(DATATYPE_RAWHWDATA, 0);
  auto scans = rig.CollectScans(3);
  ASSERT_EQ(scans.size(), 3u);
  for (std::size_t i = 0; i < scans.size(); ++i) {
    ScanInfo* scan = ScanOf(scans[i]);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->GetScanNum(), static_cast<std::int32_t>(i));
    auto* raw = static_cast<RawHwData*>(SourceOfType(scan, DATATYPE_RAWHWDATA));
    ASSERT_NE(raw, nullptr);
    // The simulator alternates two blocks: scans 0 and 2 carry block 0 and scan 1 carries block 1.
    // An exact match also shows that the three padding words were dropped.
    auto block = EmulatorBlocks::Block(static_cast<std::int32_t>(i % 2));
    EXPECT_EQ(Words(raw), std::vector<std::int32_t>(block.begin(), block.end())) << i;
    ASSERT_NE(scan->GetMetaVals(), nullptr);
    // The message carries the MetaVals object of the scan itself, not a copy.
    EXPECT_EQ(AcqScanQueue::AsData(scans[i])->m_pObject2, scan->GetMetaVals());
    EXPECT_GT(scan->GetMetaVals()->GetSize(), 0u);
  }
  // A scan is either released or still queued in the simulator, so the two sides agree only if the
  // collector let go of each scan it fetched.
  EXPECT_EQ(rig.sim->ScansReleased(), rig.sim->ScansProduced() - rig.sim->ScansQueued());
}

TEST(ColdCollectorScanTest, ObjectsSentWholeTakeOneRequestAndMetaValsLoadsOnce) {
  FirmwareSimConfig cfg;
  cfg.chunkSize = 1u << 20;  // every object in its first chunk (EOF at once)
  Rig rig(cfg);
  ASSERT_EQ(rig.cdc->Connect(), 0);
  // MetaVals among the wanted singles is loaded once per scan, not twice.
  rig.cdc->SetDataTypes(DATATYPE_RAWHWDATA | DATATYPE_METAVALS, 0);
  auto scans = rig.CollectScans(2);
  ASSERT_EQ(scans.size(), 2u);
  scans.clear();
  // The collector may fetch more than two scans before the stop, so the counts are tied to what
  // was released. Each scan needs two objects, raw block and MetaVals: 3 scans make 6 information
  // requests and 6 data requests.
  const std::size_t fetched = rig.sim->ScansReleased();
  EXPECT_EQ(rig.sim->CommandCount(SIM_GETDATAOBJINFO), 2 * fetched);
  EXPECT_EQ(rig.sim->CommandCount(SIM_GETDATAOBJ), 2 * fetched);
}

TEST(ColdCollectorScanTest, NetworkProfileDeliversFinishedObjectsWithFixUps) {
  FirmwareSimConfig cfg;
  cfg.profile = FirmwareSimConfig::Profile::Network;
  Rig rig(cfg);
  ASSERT_EQ(rig.cdc->Connect(), 0);
  std::uint32_t s = 0, c = 0;
  rig.cdc->GetAvailTypes(&s, &c);
  rig.cdc->SetDataTypes(s, c);
  auto scans = rig.CollectScans(4);
  ASSERT_EQ(scans.size(), 4u);
  bool sawCoadd = false;
  for (auto& m : scans) {
    ScanInfo* scan = ScanOf(m);
    GenericData* sb = SourceOfType(scan, DATATYPE_SBEAM);
    ASSERT_NE(sb, nullptr);
    EXPECT_GT(sb->GetSize(), 0u);
    // The wavenumber range and resolution come from the scan's MetaVals.
    float maxW = 7630.0f;
    std::int32_t res = 4;
    scan->GetMetaVals()->GetFloat(MKEY_SBEAM_LASWAVENUM_MAX, &maxW);
    scan->GetMetaVals()->GetInt(MKEY_GEN_RES, &res);
    double first = 0, last = 0;
    static_cast<SBeam*>(sb)->GetXRange(&first, &last);
    EXPECT_DOUBLE_EQ(last, maxW);
    EXPECT_EQ(sb->GetResolution(), res);
    ASSERT_NE(SourceOfType(scan, DATATYPE_IGRAM), nullptr);
    // One source with the 0x20 bit in the four scans is enough, since not every scan has to
    // complete a coadd.
    for (std::int32_t i = 0; i < scan->GetSourceCount(); ++i)
      sawCoadd |= (scan->GetSource(i)->GetSubType() & 0x20) != 0;
  }
  EXPECT_TRUE(sawCoadd);
}

// Object counts from the firmware are checked before anything is made from
// them: a count no chunk buffer could carry loses that object, not the
// scan, the link or the process.
TEST(ColdCollectorScanTest, ImpossibleObjectCountLosesOnlyThatObject) {
  Rig rig;
  ASSERT_EQ(rig.cdc->Connect(), 0);
  rig.cdc->SetDataTypes(DATATYPE_RAWHWDATA, 0);
  // Scans are held until the fault and the start are in place, so the fault meets the first scan
  // delivered.
  rig.sim->HoldScans(true);
  // 4294967295 elements of 4 bytes would need almost 16 GiB, so the count has to be refused before
  // memory is asked for.
  rig.sim->SetNextElementCount(0xFFFFFFFFu, DATATYPE_RAWHWDATA);
  rig.Post(DC_START_COLLECTING);
  rig.sim->HoldScans(false);
  auto first = rig.WaitFor(rig.data, DCN_NEW_DATA);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SourceOfType(ScanOf(first), DATATYPE_RAWHWDATA), nullptr);
  EXPECT_NE(ScanOf(first)->GetMetaVals(), nullptr);
  auto second = rig.WaitFor(rig.data, DCN_NEW_DATA);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(SourceOfType(ScanOf(second), DATATYPE_RAWHWDATA), nullptr);
  EXPECT_EQ(rig.cdc->GetLossCount(), 0);
  rig.Post(DC_STOP_COLLECTING);
}

// The first failed load of the single pass decides it (and is traced),
// even when later loads succeed: the scan's coadds are then not fetched.
TEST(ColdCollectorScanTest, FirstFailedSingleLoadDecidesThePass) {
  FirmwareSimConfig cfg;
  cfg.profile = FirmwareSimConfig::Profile::Network;
  cfg.coaddScans = 1;  // every scan completes a coadd
  Rig rig(cfg);
  ASSERT_EQ(rig.cdc->Connect(), 0);
  std::uint32_t s = 0, c = 0;
  rig.cdc->GetAvailTypes(&s, &c);
  rig.cdc->SetDataTypes(s, c);
  rig.sim->HoldScans(true);
  rig.sim->SetNextElementSize(3, DATATYPE_IGRAM);  // an element size the host cannot convert
  // The capture starts before the collection so that the message for the first scan is not missed.
  TraceCapture trace;
  rig.Post(DC_START_COLLECTING);
  rig.sim->HoldScans(false);
  auto faulty = rig.WaitFor(rig.data, DCN_NEW_DATA);
  ASSERT_NE(faulty, nullptr);
  ScanInfo* scan = ScanOf(faulty);
  EXPECT_EQ(SourceOfType(scan, DATATYPE_IGRAM), nullptr);
  EXPECT_NE(SourceOfType(scan, DATATYPE_SBEAM), nullptr);  // later singles still load
  // With coaddScans at 1 this scan would have a coadd; that none is there shows the coadd pass was
  // skipped.
  for (std::int32_t i = 0; i < scan->GetSourceCount(); ++i)
    EXPECT_EQ(scan->GetSource(i)->GetSubType() & SUBTYPE_ANY_COADD, 0u);
  EXPECT_TRUE(trace.Has("Error: CDC: Loading singlet 0x00000010 failed"));
  // The fault was for one object only, so the next scan is complete again with its coadd.
  auto next = rig.WaitFor(rig.data, DCN_NEW_DATA);
  ASSERT_NE(next, nullptr);
  bool coadd = false;
  for (std::int32_t i = 0; i < ScanOf(next)->GetSourceCount(); ++i)
    coadd |= (ScanOf(next)->GetSource(i)->GetSubType() & SUBTYPE_ANY_COADD) != 0;
  EXPECT_TRUE(coadd);
  rig.Post(DC_STOP_COLLECTING);
}

// An exhausted ScanInfo pool drops the scan (the firmware is told to let it
// go and the drop is counted); it is no link loss.
TEST(ColdCollectorScanTest, NoScanInfoDropsTheScanNotTheLink) {
  Rig rig;
  ASSERT_EQ(rig.cdc->Connect(), 0);
  rig.cdc->SetScanInfoSource([]() -> ScanInfo* { return nullptr; });
  rig.Post(DC_START_COLLECTING);
  ASSERT_TRUE(WaitUntil([&] { return rig.cdc->GetDroppedScans() >= 3; }));
  EXPECT_GE(rig.sim->ScansReleased(), 3u);
  rig.Post(DC_STOP_COLLECTING);
  auto stopped = rig.WaitFor(rig.requester, DCN_STOPPED_COLLECTING);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->m_lParam, 0);  // still collecting until stopped
  EXPECT_EQ(rig.cdc->GetConnState(), CONN_GOOD);
  EXPECT_EQ(rig.WaitFor(rig.data, DCN_CONNECTION_LOST, 50), nullptr);
}

// A scan without MetaVals still reaches the data manager, with a new empty
// MetaVals attached (and carried in the message).
TEST(ColdCollectorScanTest, ScanWithoutMetaValsGetsAnEmptyOne) {
  Rig rig;
  ASSERT_EQ(rig.cdc->Connect(), 0);
  rig.cdc->SetDataTypes(DATATYPE_RAWHWDATA, 0);
  rig.sim->OmitMetaVals(true);
  rig.Post(DC_START_COLLECTING);
  auto m = rig.WaitFor(rig.data, DCN_NEW_DATA);
  ASSERT_NE(m, nullptr);
  ScanInfo* scan = ScanOf(m);
  ASSERT_NE(scan->GetMetaVals(), nullptr);
  EXPECT_EQ(AcqScanQueue::AsData(m)->m_pObject2, scan->GetMetaVals());
  std::int32_t v = 0;
  // -2 is the answer for a key that is not in the list, which tells the new object from a filled
  // one.
  EXPECT_EQ(scan->GetMetaVals()->GetInt(MKEY_HW_SYSTEM_STATUS_0, &v), -2);
  EXPECT_NE(SourceOfType(scan, DATATYPE_RAWHWDATA), nullptr);
  rig.Post(DC_STOP_COLLECTING);
}

// ------------------------------------------------------------- start, stop, time-outs

TEST(ColdCollectorLoopTest, StopWhileIdleIsDroppedAndStopWhileCollectingIsAnswered) {
  Rig rig;
  ASSERT_EQ(rig.cdc->Connect(), 0);
  rig.Post(DC_STOP_COLLECTING);
  // Null after 300 ms is the pass here: an idle stop gets no answer, and the firmware sees no
  // SIM_SETMSGDATA either.
  EXPECT_EQ(rig.WaitFor(rig.requester, DCN_STOPPED_COLLECTING, 300), nullptr);
  EXPECT_EQ(rig.sim->CommandCount(SIM_SETMSGDATA), 0u);
  rig.Post(DC_START_COLLECTING);
  ASSERT_NE(rig.WaitFor(rig.data, DCN_NEW_DATA), nullptr);
  EXPECT_TRUE(rig.sim->Collecting());
  rig.Post(DC_STOP_COLLECTING);
  auto done = rig.WaitFor(rig.requester, DCN_STOPPED_COLLECTING);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->m_lParam, 0);
  EXPECT_TRUE(WaitUntil([&] { return !rig.sim->Collecting(); }));
}

TEST(ColdCollectorLoopTest, StartWithoutConnectionFailsAndFailedRestartIsALoss) {
  Rig rig;
  // Same cause, two outcomes: a failed start is answered to the requester with -1, while a failed
  // restart goes to the data queue as a lost connection and is counted.
  rig.Post(DC_START_COLLECTING);
  auto failed = rig.WaitFor(rig.requester, DCN_STOPPED_COLLECTING);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->m_lParam, -1);
  rig.Post(DC_RESTART_COLLECTING);
  auto lost = rig.WaitFor(rig.data, DCN_CONNECTION_LOST);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->m_lParam, -1);
  EXPECT_EQ(rig.cdc->GetLossCount(), 1);
}

TEST(ColdCollectorLoopTest, FillTimeOutEndsTheCollectionUnlessTheServoIsFrozen) {
  Rig rig;
  ASSERT_EQ(rig.cdc->Connect(), 0);
  // 500 ms at the nominal 50 ms between polls gives the limit of 10; the scaling shortens the
  // waits but not the count.
  rig.cdc->SetNewDataTimeout(500);  // 10 polls
  EXPECT_EQ(rig.cdc->GetFillPollLimit(), 10);
  rig.sim->HoldScans(true);
  TraceCapture trace;
  rig.Post(DC_START_COLLECTING);
  // With scans held, no poll finds data. m_lParam tells the cases in this test apart: -1 for a
  // collection that timed out, 0 for one that was stopped.
  auto timedOut = rig.WaitFor(rig.requester, DCN_STOPPED_COLLECTING);
  ASSERT_NE(timedOut, nullptr);
  EXPECT_EQ(timedOut->m_lParam, -1);
  EXPECT_TRUE(trace.Has("CDC: Timed out waiting for HW fill\n"));

  // Servo mode 1: waits without limit (far beyond 10 polls here).
  const std::int32_t frozen = 1;
  ASSERT_EQ(rig.cdc->SetHwVal(MKEY_HW_SERVO_MODE, &frozen, 4, 0), 0);
  EXPECT_FALSE(rig.cdc->GetFillTimeoutEnabled());
  rig.Post(DC_START_COLLECTING);
  // At 1/50 of 50 ms a poll takes about 1 ms, so ten polls would be over long before these 400 ms.
  EXPECT_EQ(rig.WaitFor(rig.requester, DCN_STOPPED_COLLECTING, 400), nullptr);
  // Scans that arrive now show the collection was still waiting and had not ended quietly.
  rig.sim->HoldScans(false);
  EXPECT_NE(rig.WaitFor(rig.data, DCN_NEW_DATA), nullptr);
  rig.Post(DC_STOP_COLLECTING);
  auto stopped = rig.WaitFor(rig.requester, DCN_STOPPED_COLLECTING);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->m_lParam, 0);
}

TEST(ColdCollectorLoopTest, ScanUpdateModeSetsThePollWaits) {
  Rig rig(FirmwareSimConfig{}, CollectorTimings{});  // the real waits
  ASSERT_EQ(rig.cdc->Connect(), 0);
  EXPECT_EQ(rig.cdc->GetCollectPollMs(), 0);
  EXPECT_EQ(rig.cdc->GetFillPollMs(), 50);
  EXPECT_EQ(rig.cdc->GetFillPollLimit(), 200);  // 10 s default / 50
  // Modes 25 and 1 act alike and turn the slower polling on. Mode 0 comes last to bring back the
  // 50 ms wait, on which the limit of 10000 / 50 = 200 below rests.
  for (std::int32_t mode : {25, 1, 0}) {
    ASSERT_EQ(rig.cdc->SetHwVal(MKEY_GEN_SCAN_UPDATE_MODE, &mode, 4, 0), 0);
    const bool update = mode != 0;
    EXPECT_EQ(rig.cdc->GetCollectPollMs(), update ? 10 : 0) << mode;
    EXPECT_EQ(rig.cdc->GetFillPollMs(), update ? 100 : 50) << mode;
  }
  const std::int32_t timeout = 0;  // 0 or less: the 10 s default
  ASSERT_EQ(rig.cdc->SetHwVal(MKEY_GEN_NEW_DATA_TIMEOUT, &timeout, 4, 0), 0);
  EXPECT_EQ(rig.cdc->GetFillPollLimit(), 200);
}

// ------------------------------------------------------------- notices

TEST(ColdCollectorNoticeTest, ShutdownBitsAnnounceTheShutdown) {
  // Bit 0x10 wins over 0x01 when both are set, as in 0x80000011, and the top bit does not change
  // the notice.
  struct {
    std::uint32_t bits;
    std::uint32_t notice;
  } cases[] = {{0x01, DCN_SHUTDOWN_REQUEST},
               {0x10, DCN_SHUTDOWN_BAT_CRITICAL},
               {0x80000001u, DCN_SHUTDOWN_REQUEST},
               {0x80000011u, DCN_SHUTDOWN_BAT_CRITICAL}};
  for (const auto& c : cases) {
    // A new Rig for each case, since the collector has left the firmware at the end of the last.
    Rig rig;
    ASSERT_EQ(rig.cdc->Connect(), 0);
    TraceCapture trace;
    rig.sim->SetSystemStatus(c.bits);
    rig.Post(DC_START_COLLECTING);
    auto notice = rig.WaitFor(rig.data, c.notice);
    ASSERT_NE(notice, nullptr) << std::hex << c.bits;
    // The collector leaves the firmware and waits for it to go away.
    EXPECT_TRUE(WaitUntil([&] { return trace.Has("CDC_SHUTTING_DOWN\n"); })) << std::hex << c.bits;
    EXPECT_TRUE(trace.Has("CDC_SHUTDOWN_WAIT\n"));
    EXPECT_FALSE(rig.sim->Connected());
    EXPECT_EQ(rig.cdc->GetConnState(), CONN_NONE);
  }
}

// After the shutdown wait the collector watches the link; once the
// transport reports it lost, it waits for the link in the lost state.
TEST(ColdCollectorNoticeTest, ShuttingDownEndsInTheLostStateWhenTheLinkGoes) {
  // The last argument selects LostWhenClosedTransport. The plain transport would stay at CONN_NONE
  // after the close, and the lost state would not be reached.
  Rig rig(FirmwareSimConfig{}, CollectorTimings::Scaled(50), milliseconds(300), true);
  ASSERT_EQ(rig.cdc->Connect(), 0);
  TraceCapture trace;
  rig.sim->SetSystemStatus(0x01);
  rig.Post(DC_START_COLLECTING);
  ASSERT_NE(rig.WaitFor(rig.data, DCN_SHUTDOWN_REQUEST), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return trace.Has("    Connection now lost\n"); }));
  // In the lost state no pass of the shutting-down state follows.
  trace.Clear();
  // At 1/50 of the real waits, these 200 ms stand for 10 s of the collector's time.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(trace.Has("CDC_SHUTTING_DOWN\n"));
}

TEST(ColdCollectorNoticeTest, SamplingTechnologyChangeIsAnnouncedOnce) {
  Rig rig;
  ASSERT_EQ(rig.cdc->Connect(), 0);
  rig.sim->SetSamplingTechnology(3);
  rig.Post(DC_START_COLLECTING);
  // The first scan sets the value to compare with. Without waiting for it, 5 could be the first
  // value seen and there would be no change to announce.
  ASSERT_NE(rig.WaitFor(rig.data, DCN_NEW_DATA), nullptr);
  rig.sim->SetSamplingTechnology(5);
  ASSERT_NE(rig.WaitFor(rig.data, DCN_SPLTECH_CHANGED), nullptr);
  int scans = 0;
  while (scans < 3) rig.WaitFor(rig.data, 0xFFFF, 50, &scans);
  EXPECT_EQ(rig.WaitFor(rig.data, DCN_SPLTECH_CHANGED, 100), nullptr);
  rig.Post(DC_STOP_COLLECTING);
}

TEST(ColdCollectorNoticeTest, LinkLossWhileCollectingAndBack) {
  Rig rig;
  ASSERT_EQ(rig.cdc->Connect(), 0);
  rig.Post(DC_START_COLLECTING);
  ASSERT_NE(rig.WaitFor(rig.data, DCN_NEW_DATA), nullptr);
  rig.sim->DropLink();
  // The requester of the running collection hears of the loss, while the return of the link is
  // looked for on the data queue.
  auto lost = rig.WaitFor(rig.requester, DCN_CONNECTION_LOST);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(rig.cdc->GetConnState(), CONN_LOST);
  EXPECT_EQ(rig.cdc->GetLossCount(), 1);
  EXPECT_EQ(rig.cdc->Connect(), -2);  // still lost
  rig.sim->RestoreLink();
  ASSERT_NE(rig.WaitFor(rig.data, DCN_CONNECTION_REGAINED), nullptr);
  EXPECT_EQ(rig.cdc->GetConnState(), CONN_GOOD);
  // The application's reconnect repeats the handshake over the open link.
  const std::size_t connects = rig.sim->CommandCount(SIM_CONNECT);
  ASSERT_EQ(rig.cdc->Connect(), 0);
  // Exactly one more SIM_CONNECT: the handshake was run again and not skipped because the link was
  // already open.
  EXPECT_EQ(rig.sim->CommandCount(SIM_CONNECT), connects + 1);
  EXPECT_EQ(rig.cdc->GetLossCount(), 1);  // kept: the transport was not reopened
  rig.Post(DC_START_COLLECTING);
  EXPECT_NE(rig.WaitFor(rig.data, DCN_NEW_DATA), nullptr);
  rig.Post(DC_STOP_COLLECTING);
}

TEST(ColdCollectorNoticeTest, IdleLinkLossButNoLossAfterADeliberateDisconnect) {
  Rig rig(FirmwareSimConfig{}, CollectorTimings::Scaled(50), milliseconds(300), true);
  ASSERT_EQ(rig.cdc->Connect(), 0);
  // This transport reports CONN_LOST once closed, so the idle check must know that the disconnect
  // was asked for and not go by the state alone.
  ASSERT_EQ(rig.cdc->Disconnect(), 0);
  EXPECT_FALSE(rig.sim->Connected());
  rig.sim->DropLink();  // whatever the link does now is no loss of ours
  EXPECT_EQ(rig.WaitFor(rig.data, DCN_CONNECTION_LOST, 500), nullptr);  // five idle checks
  EXPECT_EQ(rig.cdc->GetLossCount(), 0);
  rig.sim->RestoreLink();
  ASSERT_EQ(rig.cdc->Connect(), 0);

  rig.sim->DropLink();  // connected and idle: a loss
  // The counterpart shows that the idle check does run, so the silence above means something.
  ASSERT_NE(rig.WaitFor(rig.data, DCN_CONNECTION_LOST), nullptr);
  EXPECT_EQ(rig.cdc->GetLossCount(), 1);
}

// ------------------------------------------------------------- value calls

TEST(ColdCollectorValueTest, ValueMemoryRequestAndMessageCallsReachTheFirmware) {
  Rig rig;
  ASSERT_EQ(rig.cdc->Connect(), 0);
  const std::int32_t res = 8;
  ASSERT_EQ(rig.cdc->SetHwVal(MKEY_GEN_RES, &res, 4, 0), 0);
  std::int32_t back = 0, len = 4;
  ASSERT_EQ(rig.cdc->GetHwVal(MKEY_GEN_RES, &back, &len, 0), 0);
  EXPECT_EQ(back, 8);

  const float volts = 1.25f;
  std::uint32_t seq = 0;
  ASSERT_EQ(rig.cdc->SetHwValAsync(MKEY_HW_IRSRC_TGT_VOLTS, &volts, 4, 0, &seq), 0);
  // Starts at 99 so that the 0 checked below must have been written by the call.
  std::int32_t status = 99;
  EXPECT_TRUE(WaitUntil([&] { return rig.cdc->GetAsyncCmdStatus(seq, &status); }));
  EXPECT_EQ(status, 0);
  float v = 0;
  EXPECT_TRUE(rig.sim->GetFloatValue(MKEY_HW_IRSRC_TGT_VOLTS, &v));
  EXPECT_EQ(v, 1.25f);

  MetaVals list(-1);
  list.SetInt(MKEY_GEN_COADD_COUNT, 16);
  ASSERT_EQ(rig.cdc->SetMultipleVals(&list, 1, &seq), 0);
  EXPECT_TRUE(WaitUntil([&] { return rig.cdc->GetAsyncCmdStatus(seq, &status); }));
  std::int32_t coadds = 0;
  EXPECT_TRUE(rig.sim->GetIntValue(MKEY_GEN_COADD_COUNT, &coadds));
  EXPECT_EQ(coadds, 16);

  const std::uint8_t mem[3] = {1, 2, 3};
  ASSERT_EQ(rig.cdc->SetNvMemVal(7, mem, 3), 0);
  std::uint8_t memBack[32] = {};
  // len goes in as the room in the buffer and comes back as the stored size, here 3 of 32.
  len = sizeof memBack;
  ASSERT_EQ(rig.cdc->GetNvMemVal(7, memBack, &len), 0);
  ASSERT_EQ(len, 3);
  EXPECT_EQ(std::memcmp(mem, memBack, 3), 0);

  std::uint32_t id = 0, state = 0;
  const std::uint8_t regs[8] = {0, 0, 0, 0, 0, 0, 0, 4};
  ASSERT_EQ(rig.cdc->SendAsyncRequest("/fpga/regs/getb", regs, sizeof regs, &id), 0);
  std::uint8_t resp[64];
  std::int32_t result = 0;
  EXPECT_TRUE(WaitUntil([&] {
    // Set again on each try because the call writes len. A return of 0 is not enough: the wait
    // goes on until the state is 13.
    len = sizeof resp;
    return rig.cdc->GetAsyncResponse(id, &state, &result, resp, &len) == 0 && state == 13;
  }));

  FwBatteryWords bat;
  ASSERT_EQ(rig.cdc->GetBatStatus(&bat), 0);
  EXPECT_EQ(bat.chargePercent, rig.sim->Config().battery.chargePercent);
  EXPECT_EQ(bat.status, rig.sim->Config().battery.status);
}

// The collector polls for scans while application threads read values; no
// exchange interleaves with another (TSan watches the shared state).
TEST(ColdCollectorValueTest, ValueReadsWhileCollecting) {
  Rig rig;
  ASSERT_EQ(rig.cdc->Connect(), 0);
  rig.cdc->SetDataTypes(DATATYPE_RAWHWDATA, 0);
  rig.Post(DC_START_COLLECTING);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        std::int32_t v = 0, len = 4;
        if (rig.cdc->GetHwVal(MKEY_GEN_RES, &v, &len, 0) != 0) ++failures;
        std::uint32_t s = 0, c = 0;
        rig.cdc->GetAvailTypes(&s, &c);
        (void)rig.cdc->GetLossCount();
      }
    });
  int scans = 0;
  while (scans < 6) {
    // A gap of 10 s ends the wait, and the check for 6 then fails instead of the test hanging.
    if (!rig.WaitFor(rig.data, DCN_NEW_DATA, 10000)) break;
    ++scans;
  }
  // The readers use rig by reference, so they are stopped and joined before it goes out of scope.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(scans, 6);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rig.cdc->GetLossCount(), 0);
  rig.Post(DC_STOP_COLLECTING);
  EXPECT_NE(rig.WaitFor(rig.requester, DCN_STOPPED_COLLECTING), nullptr);
}

}  // namespace
