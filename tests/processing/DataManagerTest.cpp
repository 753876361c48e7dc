#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "CollectorMessages.h"
#include "DFilterMsg.h"
#include <nalto/DQueue.h>
#include "DataBlock.h"
#include "DataAllocators.h"
#include "DataCollector.h"
#include "DataManager.h"
#include "DataMsg.h"
#include <nalto/DataTypes.h>
#include "FilterChain.h"
#include "FilterChainAllocator.h"
#include "HostMemory.h"
#include "IgramCoadder.h"
#include <nalto/Igram.h>
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "ProcTestSupport.h"
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include <nalto/ScanInfo.h>
#include "TestWait.h"
#include "TraceCapture.h"

using namespace nalto;

// Reaches the data manager's processing steps directly, on the test's own
// thread, for a manager whose task was never started.
namespace nalto {

class DataManagerTestPeer {
 public:
  explicit DataManagerTestPeer(DataManager& dm) : m_dm(dm) {}
  void SetChain(FilterChain* chain) { m_dm.m_pChain = chain; }
  void SetAvail(const DmAvailTypes& t) { m_dm.m_Avail = t; }
  void SetDState(std::int32_t s) { m_dm.m_nDState = s; }
  std::int32_t DState() const { return m_dm.m_nDState; }
  // A block in processing for `si` (its reference passes to the block).
  DataBlock* NewBlock(ScanInfo* si, std::uint32_t subtype, std::int32_t position) {
    DataBlock* b = m_dm.NewDataBlock();
    if (!b) return nullptr;
    b->SetScanInfo(si);
    b->SetSubType(subtype);
    b->SetChainPos(position);
    b->SetGeneration(7);
    if (m_dm.m_pChain) m_dm.m_pChain->AddRef();
    b->SetFilterChain(m_dm.m_pChain);
    return b;
  }
  std::int32_t ProcessingDone(DFilterMsg* m) { return m_dm.ProcessingDone(m); }
  // The task's data lock, which the task takes on its way into a new scan.
  void LockTask() { m_dm.LockData(); }
  void UnlockTask() { m_dm.UnlockData(); }
  bool ConvertHere(const GenericData* source, const GenericData* reference) const {
    return m_dm.ConvertHere(source, reference);
  }
  Filter* ChainFilter(std::int32_t index) {
    return m_dm.m_pChain ? m_dm.m_pChain->GetFilter(index) : nullptr;
  }
  std::int32_t UpdateCollectState(MetaVals* meta, std::int32_t mode, std::int32_t state,
                                  std::uint32_t subtype) {
    return m_dm.UpdateCollectState(meta, mode, state, subtype);
  }
  void StoreReferenceObjects(ScanInfo* si, std::int32_t mode, std::int32_t state) {
    m_dm.StoreReferenceObjects(si, mode, state);
  }

 private:
  DataManager& m_dm;
};

}  // namespace nalto

namespace {

using Clock = std::chrono::steady_clock;

std::int32_t SettingOf(MetaVals* meta, std::uint32_t key) {
  std::int32_t v = -12345;
  if (meta) meta->GetSettingInt(key, &v);
  return v;
}

// A collector that records what the data manager asks of it. Its task
// answers a stop request as collectors do.
class TestCollector : public DataCollector {
 public:
  explicit TestCollector(std::int32_t commType) : DataCollector("TestCollector", 0), m_nComm(commType) {
    StartTask(8);
  }
  ~TestCollector() override { DeleteTask(); }

  std::int32_t Init() override { return CreateValueLists(); }
  std::int32_t GetAvailTypes(std::uint32_t* s, std::uint32_t* c) override {
    if (!s || !c) return -1;
    *s = *c = 0;
    return 0;
  }
  std::int32_t SetDataTypes(std::uint32_t s, std::uint32_t c) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_types.emplace_back(s, c);
    return 0;
  }
  std::int32_t RefreshSystemVals() override { return 0; }
  std::int32_t GetCommType() override { return m_nComm; }
  std::int32_t SetHwVal(std::uint32_t key, const void* value, std::int32_t length,
                        std::uint32_t flags) override {
    std::lock_guard<std::mutex> g(m_lock);
    std::int32_t v = 0;
    if (value && length == 4) std::memcpy(&v, value, 4);
    m_writes.push_back({key, v, length, flags});
    return 0;
  }
  std::int32_t SetMultipleVals(MetaVals*, std::int32_t, std::uint32_t*) override { return 0; }
  void ScanFinished(MetaVals*) override {}

  struct Write {
    std::uint32_t key;
    std::int32_t value, length;
    std::uint32_t flags;
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Types() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_types;
  }
  std::vector<Write> Writes() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_writes;
  }

 protected:
  std::uint32_t TaskEntry() override {
    for (;;) {
      DMsg* m = GetMsg(-1);
      if (!m) continue;
      if (m->m_nId == DC_STOP_COLLECTING && m->m_pReplyQueue)
        m->m_pReplyQueue->Post(new DMsg(DCN_STOPPED_COLLECTING, 0, GetInputQueue(), m->m_pReplyQueue, 0));
      m->Release();
    }
  }

 private:
  const std::int32_t m_nComm;
  std::mutex m_lock;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> m_types;
  std::vector<Write> m_writes;
};

// A scan as a collector delivers it: a raw block of `words` words and its
// MetaVals with the collect stamps.
ScanInfo* MakeScan(std::int32_t scanNum, std::int32_t collectId, std::int32_t mode, std::int32_t state,
                   std::int32_t words = 64) {
  RawHwData* raw = RawHwDataAllocator::Instance().Alloc(words);
  MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1);
  ScanInfo* si = ScanInfoAllocator::Instance().Alloc();
  if (!raw || !meta || !si) return nullptr;
  std::vector<std::int32_t> w(static_cast<size_t>(words));
  for (std::int32_t i = 0; i < words; ++i) w[static_cast<size_t>(i)] = (scanNum * 1000 + i) << 8;
  raw->SetFromWords(w.data(), static_cast<std::uint32_t>(words));
  raw->SetScanNum(scanNum);
  meta->SetSettingInt(MKEY_GEN_COLLECT_ID, collectId);
  meta->SetSettingInt(MKEY_GEN_COLLECT_MODE, mode);
  meta->SetSettingInt(MKEY_GEN_COLLECT_STATE, state);
  si->AddSource(raw);
  raw->Release();
  si->SetMetaVals(meta);
  si->SetScanNum(scanNum);
  return si;
}

void PostScan(DataManager& dm, ScanInfo* si) {
  dm.GetInputQueue()->Post(new DataMsg(DCN_NEW_DATA, 0, nullptr, si, si->GetMetaVals(), 0, DC_SCAN_WHOLE));
}

// One object delivered to an application queue.
struct Delivered {
  std::uint32_t type = 0;
  GenericData* object = nullptr;
  std::int32_t generation = 0;
};

bool TakeDelivery(DQueue& q, Delivered* out, std::uint32_t timeoutMs = 20000) {
  DMsg* m = ProcTakeMsg(q, timeoutMs);
  if (!m) return false;
  auto* dm = dynamic_cast<DataMsg*>(m);
  EXPECT_NE(dm, nullptr);
  EXPECT_EQ(m->m_nId, dm::DMN_NEW_DATA);
  if (dm) {
    out->object = dm->m_pObject;
    out->type = dm->m_pObject ? dm->m_pObject->GetType() : 0;
    out->generation = dm->m_lValue;
    EXPECT_EQ(dm->m_pObject2, nullptr);
    EXPECT_EQ(dm->m_lValue2, 0);
  }
  m->Release();
  return dm != nullptr;
}

// Drops the messages of a queue whose objects are gone already (their pools
// were emptied).
void DropMessages(DQueue& q) {
  std::uint8_t err = 0;
  while (DMsg* m = static_cast<DMsg*>(q.Accept(&err))) m->Release();
}

// ---------------------------------------------------------------------------
// Requirements

TEST(DataManagerTypes, ChannelRecordsAndInstrumentTypes) {
  struct Channel {
    std::int32_t comm;
    DmAvailTypes expected;
  };
  const Channel channels[] = {
      {1, {0xEF5F, 0xF10, 0x1, 0}},
      {201, {0xEF5F, 0xF10, 0x1, 0}},
      {90, {0xEF5F, 0xF10, 0x1, 0}},
      {100, {0xEF5F, 0xF10, 0x1, 0}},
      {2, {0xEF50, 0xF10, 0xEF50, 0xF10}},
      {3, {0xEF50, 0xF10, 0xEF50, 0xF10}},
      {4, {0, 0, 0, 0}},
      {130, {0, 0, 0, 0}},
  };
  for (const Channel& c : channels) {
    DmAvailTypes t = DataManager::GetChannelTypes(c.comm);
    EXPECT_EQ(t.availS, c.expected.availS) << c.comm;
    EXPECT_EQ(t.availC, c.expected.availC) << c.comm;
    EXPECT_EQ(t.instS, c.expected.instS) << c.comm;
    EXPECT_EQ(t.instC, c.expected.instC) << c.comm;
  }

  const DmAvailTypes usb = DataManager::GetChannelTypes(1);
  const DmAvailTypes net = DataManager::GetChannelTypes(2);
  const DmAvailTypes igramOnly{0, 0, 0x10, 0};  // delivers single Igrams only
  struct Case {
    const char* what;
    DmAvailTypes channel;
    std::uint32_t reqS, reqC, instS, instC;
  };
  const Case cases[] = {
      {"USB coadd SBeam", usb, 0, 0x100, 0x1, 0},
      {"USB single SBeam", usb, 0x100, 0, 0x1, 0},
      {"USB coadd Igram", usb, 0, 0x10, 0x1, 0},
      {"USB velocity curve", usb, 0x40, 0, 0x1, 0},
      {"USB ScanInfo", usb, 0x8000, 0, 0x1, 0},
      {"USB raw data", usb, 0x1, 0, 0x1, 0},
      {"USB MetaVals only", usb, 0x4000, 0, 0, 0},
      {"USB nothing", usb, 0, 0, 0, 0},
      {"network coadd SBeam (instrument makes it)", net, 0, 0x100, 0, 0x100},
      {"network single Igram", net, 0x10, 0, 0x10, 0},
      {"network coadd Igram", net, 0, 0x10, 0, 0x10},
      {"network raw IR (not available)", net, 0x2, 0, 0x1, 0},
      {"Igram-only source, coadd SBeam", igramOnly, 0, 0x100, 0x10, 0},
      {"Igram-only source, single SBeam", igramOnly, 0x100, 0, 0x10, 0},
      {"Igram-only source, coadd Igram", igramOnly, 0, 0x10, 0x10, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t s = 99, co = 99;
    DataManager::ComputeInstrumentTypes(c.channel, c.reqS, c.reqC, &s, &co);
    EXPECT_EQ(s, c.instS) << c.what;
    EXPECT_EQ(co, c.instC) << c.what;
  }
}

// ApplyNotificationChanges end to end: what the collector is asked for and
// which nodes run, per channel and registrations.
TEST(DataManagerTypes, ApplyNotificationChangesSplitsInstrumentAndHost) {
  struct Reg {
    std::uint32_t types, subtypes;
  };
  struct Case {
    const char* what;
    std::int32_t comm;
    std::vector<Reg> regs;
    std::uint32_t instS, instC;
    std::uint32_t active;
  };
  const Case cases[] = {
      {"no registrations: Igram from raw data", 90, {}, 0x1, 0, ProcNodes({4})},
      {"USB coadd SBeam", 1, {{0x100, 0x330}}, 0x1, 0, ProcNodes({4, 9, 10})},
      {"single Spectrum", 90, {{0x400, 0x1}}, 0x1, 0, ProcNodes({4, 5, 7, 8})},
      {"coadd Spectrum", 90, {{0x400, 0x20}}, 0x1, 0, ProcNodes({4, 9, 10, 12})},
      {"raw channels", 100, {{0xE, 0x1}}, 0x1, 0, ProcNodes({1, 2, 3, 4})},
      {"scan and metadata", 90, {{0xC000, 0x1}}, 0x1, 0, ProcNodes({4})},
      {"two queues, merged needs", 90, {{0x200, 0x1}, {0x100, 0x20}}, 0x1, 0, ProcNodes({4, 6, 9, 10})},
      {"network single Igram", 2, {{0x10, 0x1}}, 0x10, 0, 0},
      {"network coadd Igram", 2, {{0x10, 0x20}}, 0, 0x10, 0},
      {"network coadd SBeam", 2, {{0x100, 0x330}}, 0, 0x100, ProcNodes({0, 4})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataManager dm;
    ASSERT_EQ(dm.Init(), 0);
    auto* col = new TestCollector(c.comm);
    ASSERT_EQ(dm.AttachCollector(col), 0);
    ASSERT_EQ(dm.Open(), 0);
    EXPECT_EQ(dm.GetCommType(), c.comm);
    std::vector<DQueue> queues(c.regs.size());
    for (size_t i = 0; i < c.regs.size(); ++i)
      dm.RegisterDataNotifications(&queues[i], c.regs[i].types, c.regs[i].subtypes);
    EXPECT_EQ(dm.ApplyNotificationChanges(), 1);
    auto types = col->Types();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].first, c.instS);
    EXPECT_EQ(types[0].second, c.instC);
    EXPECT_EQ(dm.GetChain()->GetActiveNodes(), c.active);
    EXPECT_EQ(dm.ApplyNotificationChanges(), 2);
  }
}

TEST(DataManagerTypes, RegistrationsWidenAndClearPerQueue) {
  DataManager dm;
  DQueue a, b;
  dm.RegisterDataNotifications(&a, 0x100, 0x1);
  dm.RegisterDataNotifications(&a, 0x100, 0x20);
  dm.RegisterDataNotifications(&b, 0x100 | 0x10, 0x200);
  EXPECT_EQ(dm.GetRegisteredSubTypes(&a, 0x100), 0x21u);
  EXPECT_EQ(dm.GetRegisteredSubTypes(&b, 0x100), 0x200u);
  EXPECT_EQ(dm.GetRegisteredSubTypes(&b, 0x10), 0x200u);
  EXPECT_EQ(dm.GetRegistrationCount(), 3);
  dm.ClearDataNotifications(&a, 0x110);
  EXPECT_EQ(dm.GetRegisteredSubTypes(&a, 0x100), 0u);
  EXPECT_EQ(dm.GetRegisteredSubTypes(&b, 0x100), 0x200u);
  EXPECT_EQ(dm.GetRegistrationCount(), 2);
  EXPECT_EQ(dm.GetAvailSubTypes(0x10), 0x31u);
  EXPECT_EQ(dm.GetAvailSubTypes(0x200), 0u);
}

TEST(DataManagerRequests, ReferenceObjectsAndMissingCollector) {
  TraceCapture trace;
  DataManager dm;
  ASSERT_EQ(dm.Init(), 0);
  EXPECT_EQ(dm.GetReferenceObject(0x400, 1), nullptr);
  EXPECT_EQ(trace.Count("Error: GetReferenceObject(): Found requirement of unsupported reference type\n"), 1);
  EXPECT_EQ(dm.GetReferenceObject(0x100, 20), nullptr);
  EXPECT_EQ(dm.GetReferenceObject(0x400, 20), nullptr);
  EXPECT_EQ(trace.CountContaining("GetReferenceObject"), 1) << "other modes give null silently";

  EXPECT_EQ(dm.Connect(55, nullptr), -3);
  EXPECT_EQ(dm.Open(), -1);
  EXPECT_EQ(dm.Reconnect(), -1);
  EXPECT_EQ(trace.Count("Error: DM::Reconnect(): No DataCollector defined\n"), 1);
  std::int32_t v = 0, len = 4;
  EXPECT_EQ(dm.GetHwVal(MKEY_GEN_RES, &v, &len, 0), -1);
  EXPECT_EQ(dm.SetAppLedState(1), -1);
  EXPECT_EQ(dm.GetCollector(0), nullptr);

  DQueue notify;
  for (std::uint32_t code : {DM_START_SCANNING, DM_GET_SINGLE_SCAN, DM_STOP_SCANNING, DM_RESTART_SCANNING})
    dm.GetInputQueue()->Post(new DMsg(code, 0, &notify, nullptr, 0));
  dm.GetInputQueue()->Post(new DMsg(0x3333, 0, &notify, nullptr, 0));
  WaitUntil([&] { return trace.Count("DataManager Msg: 0x3333\n") != 0; });
  EXPECT_EQ(trace.Count("Error: No DataCollector defined\n"), 4);
  EXPECT_EQ(trace.Count("DataManager Msg: DM_START_SCANNING\n"), 2);
  EXPECT_FALSE(dm.IsCollecting());
  EXPECT_EQ(dm.GetNotifyQueue(), nullptr);
  EXPECT_EQ(ProcTakeMsg(notify, 50), nullptr);
}

TEST(DataManagerRequests, ConnectBuildsTheCollectorOfTheChannel) {
  TraceCapture trace;
  DataManager dm;
  ASSERT_EQ(dm.Init(), 0);
  struct Case {
    std::int32_t comm;
    std::int32_t result;
    const char* traced;
    bool opens = true;
  };
  const Case cases[] = {
      {90, 0, nullptr},
      {100, 0, nullptr},
      // The firmware channels get the firmware collector over their
      // transport; no instrument is attached here (no USB device, no host,
      // /dev/rfcomm0 absent), so the transports do not open.
      {1, 0, "DM: Connecting over USB\n", false},
      {201, 0, "DM: Connecting over USB\n", false},
      {2, 0, "DM: Connecting over Network\n", false},
      {3, 0, "DM: Connecting over Bluetooth\n", false},
      {4, -3, nullptr},
      {130, -3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comm);
    trace.Clear();
    EXPECT_EQ(dm.Connect(c.comm, nullptr), c.result);
    if (c.traced) {
      EXPECT_EQ(trace.Count(c.traced), 1);
    }
    DataCollector* col = dm.GetCollector(0);
    EXPECT_EQ(dm.GetCollector(1), nullptr);
    if (c.result != 0) {
      EXPECT_EQ(col, nullptr);
      EXPECT_EQ(dm.Open(), -1);
      continue;
    }
    ASSERT_NE(col, nullptr);
    if (!c.opens) {
      EXPECT_EQ(dm.Open(), -1);
      continue;
    }
    EXPECT_EQ(col->GetCommType(), c.comm);
    EXPECT_EQ(dm.Open(), 0);
    EXPECT_EQ(col->GetDataQueue(), dm.GetInputQueue());
    EXPECT_EQ(dm.GetCommType(), c.comm);
    EXPECT_EQ(dm.GetAvailTypes(), 0xEF5Fu);
    EXPECT_EQ(dm.Reconnect(), 0);
    if (c.comm == 90) {
      std::int32_t res = 0, len = 4;
      EXPECT_EQ(dm.GetHwVal(MKEY_GEN_RES, &res, &len, 0), 0) << "settings reach the collector";
      EXPECT_EQ(res, 4);
    }
  }
}

// ---------------------------------------------------------------------------
// Scans through the task

class DataManagerScans : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dm.Init(), 0); }
  void TearDown() override { ProcDrainMessages(app); }
  DataManager dm;
  DQueue app;
};

// Several scans in the chain at once: the first scan's block is held at the
// raw IR filter (its raw data is locked here), the others queue up behind
// it, each in its own DataBlock; all are delivered in arrival order.
TEST_F(DataManagerScans, ScansInFlightAreDeliveredInArrivalOrder) {
  dm.RegisterDataNotifications(&app, 0x8000 | 0x2 | 0x4 | 0x8, SUBTYPE_SINGLET);
  const std::int32_t gen = dm.ApplyNotificationChanges();
  constexpr int kScans = 16;
  std::vector<ScanInfo*> scans;
  for (int i = 0; i < kScans; ++i) {
    ScanInfo* si = MakeScan(i, 0, 1, 20);
    ASSERT_NE(si, nullptr);
    scans.push_back(si);
  }
  GenericData* firstRaw = scans[0]->GetSource(0);
  void* p = nullptr;
  ASSERT_EQ(firstRaw->LockForWrite(&p), 0);
  for (ScanInfo* si : scans) PostScan(dm, si);
  WaitUntil([&] { return dm.GetActiveBlockCount() >= kScans; }, 30000);
  EXPECT_EQ(dm.GetActiveBlockCount(), kScans);
  EXPECT_EQ(ProcTakeMsg(app, 20), nullptr) << "nothing passes the held scan";
  firstRaw->UnlockAfterWrite(DATASTATE_UNCHANGED);

  for (int i = 0; i < kScans; ++i) {
    SCOPED_TRACE(i);
    Delivered d[4];
    for (Delivered& one : d) ASSERT_TRUE(TakeDelivery(app, &one));
    EXPECT_EQ(d[0].object, scans[static_cast<size_t>(i)]) << "ScanInfos in arrival order";
    const std::uint32_t order[] = {DATATYPE_SCANINFO, DATATYPE_RAWIGRAM, DATATYPE_RAWLASER,
                                   DATATYPE_RAWENCODER};
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(d[k].type, order[k]);
      EXPECT_EQ(d[k].generation, gen);
    }
    // Each scan carries its own results, made from its own block.
    // The raw channels follow the raw block; the Igram node may add more.
    auto* si = static_cast<ScanInfo*>(d[0].object);
    ASSERT_GE(si->GetSourceCount(), 4);
    for (int k = 1; k < 4; ++k) EXPECT_EQ(si->GetSource(k), d[k].object);
    void* irp = nullptr;
    ASSERT_EQ(d[1].object->LockForRead(&irp), 0);
    EXPECT_EQ(static_cast<std::int32_t*>(irp)[0], i * 1000 + 1);
    d[1].object->UnlockAfterRead(DATASTATE_UNCHANGED);
    for (Delivered& one : d) one.object->Release();
  }
  WaitUntil([&] { return dm.GetActiveBlockCount() <= 0; });
  EXPECT_EQ(dm.GetActiveBlockCount(), 0);
}

// Times a thread has been taken off its CPU (voluntarily or not): a thread
// that was never woken keeps its count.
std::int64_t ThreadSwitches(std::int32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::int64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches")
      total += std::stoll(line.substr(colon + 1));
  }
  return total;
}

// The contents of a delivered data object.
std::vector<unsigned char> Contents(GenericData* object) {
  void* p = nullptr;
  if (object->LockForRead(&p) != 0) return {};
  const auto* bytes = static_cast<const unsigned char*>(p);
  std::vector<unsigned char> v(bytes, bytes + static_cast<std::size_t>(object->GetSize()) *
                                                  static_cast<std::size_t>(object->GetElementSize()));
  object->UnlockAfterRead(DATASTATE_UNCHANGED);
  return v;
}

// A scan alone in the chain has its steps made on the data manager's thread:
// no filter thread is woken for it. With two scans in flight the filters'
// threads make the steps, and the same scan gives the same results either
// way.
TEST_F(DataManagerScans, LoneScanStepsRunOnTheManagersThreadScansInFlightOnTheFilters) {
  dm.RegisterDataNotifications(&app, 0x8000 | 0x2 | 0x4 | 0x8, SUBTYPE_SINGLET);
  dm.ApplyNotificationChanges();
  DataManagerTestPeer peer(dm);
  // Nodes 1-4 (the raw creators and the interferogram) run on every scan.
  std::vector<std::int32_t> tids;
  for (std::int32_t node = 1; node <= 4; ++node) {
    Filter* f = peer.ChainFilter(node);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return f->GetThreadTid() != 0; }));
    tids.push_back(f->GetThreadTid());
  }
  auto switches = [&] {
    std::vector<std::int64_t> v;
    for (std::int32_t tid : tids) v.push_back(ThreadSwitches(tid));
    return v;
  };
  // The raw results of `scans` scans, by scan number, in delivery order.
  auto deliver = [&](int scans) {
    std::vector<std::vector<std::vector<unsigned char>>> out;
    for (int i = 0; i < scans; ++i) {
      Delivered d[4];
      for (Delivered& one : d) EXPECT_TRUE(TakeDelivery(app, &one));
      std::vector<std::vector<unsigned char>> results;
      for (int k = 1; k < 4; ++k)
        if (d[k].object) results.push_back(Contents(d[k].object));
      out.push_back(results);
      for (Delivered& one : d)
        if (one.object) one.object->Release();
    }
    EXPECT_TRUE(WaitUntil([&] { return dm.GetActiveBlockCount() <= 0; }));
    return out;
  };

  const std::vector<std::int64_t> before = switches();
  PostScan(dm, MakeScan(1, 0, 1, 20));
  const auto lone = deliver(1);
  EXPECT_EQ(switches(), before) << "no filter thread was woken for a lone scan";
  ASSERT_EQ(lone.size(), 1u);
  ASSERT_EQ(lone[0].size(), 3u);
  EXPECT_FALSE(lone[0][0].empty()) << "the raw IR channel";

  // The first of two scans is held at the first filter (its raw data is
  // locked here) until both are in the chain.
  ScanInfo* held = MakeScan(1, 0, 1, 20);
  ScanInfo* next = MakeScan(2, 0, 1, 20);
  GenericData* raw = held->GetSource(0);
  void* p = nullptr;
  ASSERT_EQ(raw->LockForWrite(&p), 0);
  PostScan(dm, held);
  PostScan(dm, next);
  EXPECT_TRUE(WaitUntil([&] { return dm.GetActiveBlockCount() >= 2; }));
  raw->UnlockAfterWrite(DATASTATE_UNCHANGED);
  const auto inFlight = deliver(2);
  // A thread is counted once it has gone back to waiting.
  for (std::size_t i = 0; i < tids.size(); ++i)
    EXPECT_TRUE(WaitUntil([&] { return ThreadSwitches(tids[i]) > before[i]; }))
        << "node " << i + 1 << " worked on its own thread";
  ASSERT_EQ(inFlight.size(), 2u);
  EXPECT_EQ(inFlight[0], lone[0]) << "the same scan, the same results";
  EXPECT_NE(inFlight[1], lone[0]);
}

// Which steps of a lone scan are made on the manager's thread: not one whose
// source another thread holds, nor any while the next scan waits in the
// queue (it goes into the chain at once instead), nor any of a scan that
// followed another into the chain before it was empty again.
TEST_F(DataManagerScans, LoneScanStepsStayOnTheFiltersWhenSourceHeldOrScanWaiting) {
  dm.RegisterDataNotifications(&app, 0x8000 | 0x2 | 0x4 | 0x8, SUBTYPE_SINGLET);
  dm.ApplyNotificationChanges();
  DataManagerTestPeer peer(dm);
  // One scan in the chain, held at its first filter by its locked raw data.
  ScanInfo* held = MakeScan(1, 0, 1, 20);
  GenericData* raw = held->GetSource(0);
  void* p = nullptr;
  ASSERT_EQ(raw->LockForWrite(&p), 0);
  PostScan(dm, held);
  ASSERT_TRUE(WaitUntil([&] { return dm.GetActiveBlockCount() == 1; }));
  RawHwData* idle = RawHwDataAllocator::Instance().Alloc(4);
  ASSERT_NE(idle, nullptr);
  // The next scan, held at the first filter too once it is in. (Objects are
  // locked before the task's lock, always in that order.)
  ScanInfo* second = MakeScan(2, 0, 1, 20);
  GenericData* raw2 = second->GetSource(0);
  ASSERT_EQ(raw2->LockForWrite(&p), 0);
  // The task stops in the next message, a notice, until released (no
  // assertion may leave before the release).
  peer.LockTask();
  dm.GetInputQueue()->Post(new DMsg(DCN_SPLTECH_CHANGED, 0, nullptr, nullptr, 0));
  EXPECT_TRUE(WaitUntil([&] { return dm.GetInputQueue()->GetCount() == 0; }));
  EXPECT_TRUE(peer.ConvertHere(idle, nullptr));
  EXPECT_TRUE(peer.ConvertHere(idle, idle));
  EXPECT_FALSE(peer.ConvertHere(raw, nullptr)) << "its source is being written";
  EXPECT_FALSE(peer.ConvertHere(idle, raw)) << "its reference is being written";
  PostScan(dm, second);
  EXPECT_FALSE(peer.ConvertHere(idle, nullptr)) << "a scan waits";
  peer.UnlockTask();

  // The first scan goes on and is delivered; the second, alone now, has
  // followed another into the chain: its steps stay on the filters' threads
  // until the chain has been empty.
  EXPECT_TRUE(WaitUntil([&] { return dm.GetActiveBlockCount() == 2; }));
  raw->UnlockAfterWrite(DATASTATE_UNCHANGED);
  EXPECT_TRUE(WaitUntil([&] { return dm.GetActiveBlockCount() == 1; }));
  peer.LockTask();
  dm.GetInputQueue()->Post(new DMsg(DCN_SPLTECH_CHANGED, 0, nullptr, nullptr, 0));
  EXPECT_TRUE(WaitUntil([&] { return dm.GetInputQueue()->GetCount() == 0; }));
  EXPECT_EQ(dm.GetActiveBlockCount(), 1);
  EXPECT_FALSE(peer.ConvertHere(idle, nullptr)) << "scans overlapped";
  peer.UnlockTask();
  raw2->UnlockAfterWrite(DATASTATE_UNCHANGED);
  EXPECT_TRUE(WaitUntil([&] { return dm.GetActiveBlockCount() <= 0; }));

  // Empty again: the next lone scan's steps may be made here.
  ScanInfo* third = MakeScan(3, 0, 1, 20);
  GenericData* raw3 = third->GetSource(0);
  EXPECT_EQ(raw3->LockForWrite(&p), 0);
  PostScan(dm, third);
  EXPECT_TRUE(WaitUntil([&] { return dm.GetActiveBlockCount() == 1; }));
  peer.LockTask();
  dm.GetInputQueue()->Post(new DMsg(DCN_SPLTECH_CHANGED, 0, nullptr, nullptr, 0));
  EXPECT_TRUE(WaitUntil([&] { return dm.GetInputQueue()->GetCount() == 0; }));
  EXPECT_TRUE(peer.ConvertHere(idle, nullptr)) << "a lone scan after an empty chain";
  peer.UnlockTask();
  raw3->UnlockAfterWrite(DATASTATE_UNCHANGED);
  idle->Release();
  EXPECT_TRUE(WaitUntil([&] { return dm.GetActiveBlockCount() <= 0; }));
}

// A lone scan's step made on the manager's thread replies through the
// manager's queue, behind what arrived there first: messages queued ahead of
// the reply (here far more than the queue's nominal size) are handled first,
// and nothing waits on the full queue.
TEST_F(DataManagerScans, LoneScanRepliesQueueBehindWhatArrivedFirst) {
  dm.RegisterDataNotifications(&app, 0x8000 | 0x2 | 0x4 | 0x8, SUBTYPE_SINGLET);
  dm.ApplyNotificationChanges();
  dm.SetNotifyQueue(&app);
  DataManagerTestPeer peer(dm);
  constexpr int kNotices = 200;
  // The task stops on its way into the scan until every notice is queued.
  peer.LockTask();
  PostScan(dm, MakeScan(1, 0, 1, 20));
  for (int i = 0; i < kNotices; ++i) dm.GetInputQueue()->Post(new DMsg(DCN_SPLTECH_CHANGED, 0, nullptr, nullptr, 0));
  peer.UnlockTask();
  for (int i = 0; i < kNotices; ++i) {
    DMsg* m = ProcTakeMsg(app, 20000);
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(m->m_nId, dm::DMN_SPLTECH_CHANGED) << "notice " << i << " comes before the scan";
    m->Release();
  }
  Delivered d[4];
  for (Delivered& one : d) ASSERT_TRUE(TakeDelivery(app, &one));
  EXPECT_EQ(d[0].type, DATATYPE_SCANINFO);
  for (Delivered& one : d) one.object->Release();
  EXPECT_TRUE(WaitUntil([&] { return dm.GetActiveBlockCount() <= 0; }));
}

TEST_F(DataManagerScans, CollectIdLeavesWaitingOnlyForTheNewCollect) {
  dm.RegisterDataNotifications(&app, 0x8000, SUBTYPE_SINGLET);
  dm.ApplyNotificationChanges();
  EXPECT_EQ(dm.StartNewCollect(1), 1u);
  EXPECT_EQ(dm.StartNewCollect(20), 2u);
  EXPECT_EQ(dm.GetDState(), DState_Waiting);
  struct Step {
    std::int32_t id;
    std::int32_t expectedDState;
  };
  for (const Step& s : {Step{1, DState_Waiting}, Step{2, DState_Collecting}}) {
    PostScan(dm, MakeScan(s.id, s.id, 20, 20));
    Delivered d;
    ASSERT_TRUE(TakeDelivery(app, &d));
    EXPECT_EQ(dm.GetDState(), s.expectedDState) << s.id;
    d.object->Release();
  }
}

// Defaults written back into the scan: a negative mode becomes 1, an unset
// state 20; a scan without MetaVals gets a fresh one.
TEST_F(DataManagerScans, ScanStampsAndHostMemory) {
  TraceCapture trace;
  dm.RegisterDataNotifications(&app, 0x8000 | 0x4000, SUBTYPE_SINGLET);
  dm.ApplyNotificationChanges();
  PostScan(dm, MakeScan(3, 0, -5, DState_NotSet));
  ScanInfo* bare = ScanInfoAllocator::Instance().Alloc();
  dm.GetInputQueue()->Post(new DataMsg(DCN_NEW_DATA, 0, nullptr, bare, nullptr, 0, 0));
  int stamped = 0;
  for (int scan = 0; scan < 2; ++scan) {
    Delivered si, meta;
    ASSERT_TRUE(TakeDelivery(app, &si));
    ASSERT_TRUE(TakeDelivery(app, &meta));
    ASSERT_EQ(si.type, DATATYPE_SCANINFO);
    ASSERT_EQ(meta.type, DATATYPE_METAVALS);
    auto* m = static_cast<MetaVals*>(meta.object);
    EXPECT_EQ(static_cast<ScanInfo*>(si.object)->GetMetaVals(), m);
    // The bare scan has nothing to process and overtakes the other.
    if (si.object->GetScanNum() == 3) {
      ++stamped;
      EXPECT_EQ(SettingOf(m, MKEY_GEN_COLLECT_MODE), 1);
      EXPECT_EQ(SettingOf(m, MKEY_GEN_COLLECT_STATE), DState_Collecting);
    }
    std::int32_t total = 0, avail = 0, load = -1, vt = 0, va = 0;
    EXPECT_EQ(m->GetStatusInt(MKEY_HOST_MEM_PHYS_TOTAL, &total), 0);
    EXPECT_EQ(m->GetStatusInt(MKEY_HOST_MEM_PHYS_AVAIL, &avail), 0);
    EXPECT_EQ(m->GetStatusInt(MKEY_HOST_MEM_LOAD, &load), 0);
    EXPECT_EQ(m->GetStatusInt(MKEY_HOST_MEM_VIRTUAL_TOTAL, &vt), 0);
    EXPECT_EQ(m->GetStatusInt(MKEY_HOST_MEM_VIRTUAL_AVAIL, &va), 0);
    EXPECT_GT(total, 0);
    EXPECT_LE(avail, total);
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 100);
    EXPECT_LE(va, vt);
    si.object->Release();
    meta.object->Release();
  }
  EXPECT_EQ(stamped, 1) << "the scan with unset mode and state was delivered";
  EXPECT_EQ(trace.Count("Warning: DM: Allocating new MetaVals object\n"), 1);
  EXPECT_EQ(trace.Count("Error: HandleNewDataScan() called w/o bFirstItemInScan set\n"), 1);
  EXPECT_EQ(trace.Count("Error: HandleNewDataScan() called w/o bLastItemInScan set\n"), 1);
}

// A delivery with only a MetaVals reaches the ScanInfo and MetaVals
// registrants without any filter running; a foreign object is refused and
// given back.
TEST_F(DataManagerScans, StatusOnlyDeliveryAndForeignObjects) {
  TraceCapture trace;
  DQueue raw;
  dm.RegisterDataNotifications(&app, 0x8000 | 0x4000, SUBTYPE_SINGLET);
  dm.RegisterDataNotifications(&raw, 0x1 | 0x2, SUBTYPE_SINGLET);
  dm.ApplyNotificationChanges();
  MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1);
  meta->SetScanNum(42);
  dm.GetInputQueue()->Post(new DataMsg(DCN_NEW_DATA, 0, nullptr, nullptr, meta, 0, DC_SCAN_WHOLE));
  Delivered si, mv;
  ASSERT_TRUE(TakeDelivery(app, &si));
  ASSERT_TRUE(TakeDelivery(app, &mv));
  EXPECT_EQ(si.type, DATATYPE_SCANINFO);
  EXPECT_EQ(si.object->GetScanNum(), 42);
  EXPECT_EQ(mv.object, meta);
  EXPECT_EQ(static_cast<ScanInfo*>(si.object)->GetSourceCount(), 0);
  si.object->Release();
  mv.object->Release();

  RawHwData* foreign = RawHwDataAllocator::Instance().Alloc(4);
  foreign->AddRef();  // ours
  dm.GetInputQueue()->Post(new DataMsg(DCN_NEW_DATA, 0, nullptr, foreign, nullptr, 0, DC_SCAN_WHOLE));
  WaitUntil([&] { return foreign->GetRefCount() <= 1; });
  EXPECT_EQ(foreign->GetRefCount(), 1);
  EXPECT_EQ(trace.Count("Error: HandleNewDataScan() received a non-ScanInfo object\n"), 1);
  foreign->Release();
  EXPECT_EQ(ProcTakeMsg(raw, 50), nullptr);
}

// ---------------------------------------------------------------------------
// ProcessingDone, driven directly

class DataManagerDone : public ::testing::Test {
 protected:
  void SetUp() override {
    chain = FilterChainAllocator::Instance().Alloc();
    ASSERT_NE(chain, nullptr);
    chain->ClearActive();  // no node after the one replying
    peer.SetChain(chain);
    dm.RegisterDataNotifications(&app, 0x8000, SUBTYPE_SINGLET);
  }
  void TearDown() override { ProcDrainMessages(app); }

  // A reply of `status` for a scan (`scan`, or a new one) at `position`
  // whose block has subtype `blockSub`; the scan, the source (may be null)
  // and the result are handed over.
  void Reply(std::int32_t status, GenericData* source, GenericData* result, std::uint32_t blockSub,
             std::int32_t position, ScanInfo* scan = nullptr) {
    si = scan ? scan : MakeScan(5, 1, 1, 20);
    ASSERT_NE(si, nullptr);
    meta = si->GetMetaVals();
    block = peer.NewBlock(si, blockSub, position);
    ASSERT_NE(block, nullptr);
    block->AddRef();  // to read it after processing
    si->AddRef();
    auto* m = new DFilterMsg(nullptr, source, nullptr, block, meta, si);
    m->m_nId = FILTER_MSG_DONE;
    m->m_lParam = status;
    m->SetResult(result);
    peer.ProcessingDone(m);
    m->Release();
  }
  void TearDownScan() {
    if (block) block->Release();
    if (si) si->Release();
    block = nullptr;
    si = nullptr;
  }
  static Igram* NewIgram(std::uint32_t subtype, std::int32_t scanNum = 9) {
    Igram* g = IgramAllocator::Instance().Alloc(8);
    g->SetSubType(subtype);
    g->SetScanNum(scanNum);
    return g;
  }

  DataManager dm;
  DataManagerTestPeer peer{dm};
  FilterChain* chain = nullptr;
  DQueue app;
  ScanInfo* si = nullptr;
  MetaVals* meta = nullptr;
  DataBlock* block = nullptr;
};

// The reject that brings a coadd to 100 rejected sources resets the coadder
// and delivers the scan as rejected; the 99th is counted.
TEST_F(DataManagerDone, RejectLimit) {
  TraceCapture trace;
  for (int before : {98, 99}) {
    SCOPED_TRACE(before);
    trace.Clear();
    Igram* coadd = NewIgram(SUBTYPE_PARTIAL_COADD);
    for (int i = 0; i < before; ++i) coadd->CountReject();
    coadd->AddRef();  // ours
    Reply(FILTER_STATUS_REJECTED, NewIgram(SUBTYPE_SINGLET), coadd, SUBTYPE_SINGLET, FCN_COADDER);
    const bool limit = before + 1 >= 100;
    EXPECT_EQ(trace.Count("Error: DM::ProcessingDone(): Exceeded Reject limit\n"), limit ? 1 : 0);
    EXPECT_EQ(coadd->GetRejectCount(), limit ? before : before + 1);
    EXPECT_EQ(si->GetDataState(), DATASTATE_REJECTED);
    EXPECT_EQ(dm.GetActiveBlockCount(), 0);
    Delivered d;
    ASSERT_TRUE(TakeDelivery(app, &d));
    EXPECT_EQ(d.object, si);
    EXPECT_EQ(d.generation, 7);
    // Below the limit the running coadd becomes part of the scan.
    EXPECT_EQ(si->GetSourceCount(), limit ? 1 : 2);
    d.object->Release();
    coadd->Release();
    TearDownScan();
  }
}

// The result's subtype follows from its source and the block's subtype.
TEST_F(DataManagerDone, SubtypeFixUp) {
  TraceCapture trace;
  struct Case {
    std::uint32_t result, blockSub;
    std::int32_t sourceSub;  // -1: no source
    std::uint32_t outResult, outBlock;
    const char* traced;
  };
  const Case cases[] = {
      {0x1, 0x1, 0x1, 0x1, 0x1, nullptr},
      {0x20, 0x1, 0x1, 0x20, 0x20, nullptr},
      {0x1, 0x20, 0x20, 0x200, 0x200, nullptr},
      {0x1, 0x20, 0x200, 0x200, 0x200, nullptr},
      {0x1, 0x10, 0x10, 0x100, 0x100, nullptr},
      {0x1, 0x10, 0x100, 0x100, 0x100, nullptr},
      {0x1, 0x20, 0x1, 0x1, 0x20, nullptr},
      {0x1, 0x20, 0x0, 0x1, 0x20, "DM: Unexpected DataSubType found [1] (0x00000000)\n"},
      {0x1, 0x20, -1, 0x200, 0x200, "DM: No source, so deriving subtype from previous\n"},
      {0x1, 0x10, -1, 0x100, 0x100, "DM: No source, so deriving subtype from previous\n"},
      {0x1, 0x2, -1, 0x1, 0x2, "DM: Unexpected DataSubType found [2] (0x00000002)\n"},
      {0x0, 0x20, 0x20, 0x0, 0x20, "DM: Object had no subtype defined\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.result << " " << c.blockSub << " " << c.sourceSub);
    trace.Clear();
    SBeam* result = SBeamAllocator::Instance().Alloc(4);
    result->SetSubType(c.result);
    result->AddRef();
    GenericData* src = c.sourceSub >= 0 ? NewIgram(static_cast<std::uint32_t>(c.sourceSub)) : nullptr;
    Reply(FILTER_STATUS_OK, src, result, c.blockSub, FCN_COADD_SBEAM);
    EXPECT_EQ(result->GetSubType(), c.outResult);
    EXPECT_EQ(block->GetSubType(), c.outBlock);
    if (c.traced) {
      EXPECT_EQ(trace.Count(c.traced), 1);
    }
    EXPECT_EQ(result->GetScanNum(), -1) << "coadd nodes keep the result's scan number";
    result->Release();
    TearDownScan();
  }
}

// Results of single nodes take the source's scan number (666666 without
// one), the MetaVals' resolution, and keep or count the source by the
// sources-to-save masks.
TEST_F(DataManagerDone, ResultBookkeeping) {
  for (std::uint32_t save : {0u, 0x10u}) {
    SCOPED_TRACE(save);
    dm.SetSourcesToSave(save, 0);
    SBeam* result = SBeamAllocator::Instance().Alloc(4);
    result->AddRef();
    Igram* src = NewIgram(SUBTYPE_SINGLET, 31);
    src->AddRef();
    ScanInfo* scan = MakeScan(5, 1, 1, 20);
    scan->GetMetaVals()->SetSettingInt(MKEY_GEN_RES, 8);
    Reply(FILTER_STATUS_OK, src, result, SUBTYPE_SINGLET, FCN_SBEAM, scan);
    EXPECT_EQ(result->GetScanNum(), 31);
    EXPECT_EQ(result->GetResolution(), 8);
    EXPECT_EQ(result->GetSourceCount(), 1);
    EXPECT_EQ(result->GetSource(0), save ? src : nullptr);
    EXPECT_EQ(si->GetSource(1), result) << "the result joins the scan";
    EXPECT_EQ(SettingOf(si->GetMetaVals(), MKEY_GEN_COLLECT_STATE), DState_Collecting);
    result->Release();
    src->Release();
    TearDownScan();
  }
  SBeam* orphan = SBeamAllocator::Instance().Alloc(4);
  orphan->AddRef();
  Reply(FILTER_STATUS_OK, nullptr, orphan, SUBTYPE_SINGLET, FCN_SBEAM);
  EXPECT_EQ(orphan->GetScanNum(), 666666);
  orphan->Release();
  TearDownScan();
}

// A lost centerburst switches the servo to wide scans (only from the normal
// mode) and a regained one back; either status then counts as success.
TEST_F(DataManagerDone, CheckScanModeSwitchesTheServo) {
  TraceCapture trace;
  auto* col = new TestCollector(90);
  ASSERT_EQ(dm.AttachCollector(col), 0);
  struct Step {
    std::int32_t status;
    std::int32_t servoInScan;  // -1: absent
    std::vector<std::int32_t> writes;
  };
  const Step steps[] = {
      {FILTER_STATUS_CB_LOST, 4, {5}},         {FILTER_STATUS_CB_FOUND, 5, {5, 4}},
      {FILTER_STATUS_CB_FOUND, 4, {5, 4}},  // not in wide mode: nothing
      {FILTER_STATUS_CB_LOST, 1, {5, 4}},   // not from the normal mode
      {FILTER_STATUS_CB_FOUND, -1, {5, 4, 1}},
  };
  for (const Step& s : steps) {
    ScanInfo* scan = MakeScan(1, 1, 1, 20);
    if (s.servoInScan >= 0) scan->GetMetaVals()->SetSettingInt(MKEY_HW_SERVO_MODE, s.servoInScan);
    Reply(s.status, NewIgram(SUBTYPE_SINGLET), NewIgram(SUBTYPE_SINGLET), SUBTYPE_SINGLET, FCN_IGRAM, scan);
    std::vector<std::int32_t> values;
    for (const auto& w : col->Writes()) {
      EXPECT_EQ(w.key, MKEY_HW_SERVO_MODE);
      EXPECT_EQ(w.length, 4);
      EXPECT_EQ(w.flags, 8u);
      values.push_back(w.value);
    }
    EXPECT_EQ(values, s.writes);
    TearDownScan();
  }
  EXPECT_EQ(trace.Count("*** Changing to Wide Scan mode (4-wavenumber)***\n"), 2);
  EXPECT_EQ(trace.Count("***   not sending ServoMode_Wide to firmware\n"), 1);
  EXPECT_EQ(trace.Count("*** Changing to Normal Scan mode (4-wavenumber)***\n"), 2);
}

TEST_F(DataManagerDone, TruncationNoticesAndStrangeBlocksAreDropped) {
  TraceCapture trace;
  Igram* dropped = NewIgram(SUBTYPE_PARTIAL_COADD);
  dropped->AddRef();
  Reply(FILTER_STATUS_COADD_TRUNCATED, nullptr, dropped, SUBTYPE_SINGLET, FCN_COADDER);
  EXPECT_EQ(dropped->GetRefCount(), 1) << "the dropped coadd was released";
  EXPECT_EQ(dm.GetActiveBlockCount(), 1) << "the block of the earlier scan is not touched";
  EXPECT_EQ(ProcTakeMsg(app, 20), nullptr);
  dropped->Release();

  // A reply whose block is not in processing.
  DataBlock* stranger = DataBlockAllocator::Instance().Alloc();
  auto* m = new DFilterMsg(nullptr, nullptr, nullptr, stranger, nullptr, nullptr);
  m->m_nId = FILTER_MSG_DONE;
  EXPECT_EQ(peer.ProcessingDone(m), -1);
  m->Release();
  m = new DFilterMsg(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  m->m_nId = FILTER_MSG_DONE;
  EXPECT_EQ(peer.ProcessingDone(m), -1);
  m->Release();
  EXPECT_EQ(trace.Count("Error: DM::ProcessingDone(): DataBlock pointer is NULL\n"), 1);
  stranger->Release();
  TearDownScan();
}

TEST_F(DataManagerDone, UpdateCollectState) {
  struct Case {
    std::int32_t dstate, mode, state;
    std::uint32_t subtype;
    std::int32_t out, after;
  };
  const Case cases[] = {
      {120, 1, 20, 0x1, 120, 120},   {100, 1, 100, 0x20, 100, 100}, {100, 20, 20, 0x1, 120, 120},
      {100, 10, 30, 0x10, 120, 120}, {100, 100, 20, 0x1, 120, 120}, {100, 1, 20, 0x10, 30, 30},
      {100, 50, 20, 0x1, 20, 20},    {20, 1, 20, 0x10, 30, 20},     {20, 1, 30, 0x20, 100, 20},
      {20, 20, 20, 0x1, 20, 20},     {10, 1, 20, 0x200, 20, 10},    {20, 1, 0, 0x20, 0, 20},
      {0, 1, 100, 0x20, 100, 0},
  };
  MetaVals* m = MetaValsAllocator::Instance().Alloc(-1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dstate << " " << c.mode << " " << c.state << " " << c.subtype);
    peer.SetDState(c.dstate);
    EXPECT_EQ(peer.UpdateCollectState(m, c.mode, c.state, c.subtype), c.out);
    EXPECT_EQ(peer.DState(), c.after);
    EXPECT_EQ(SettingOf(m, MKEY_GEN_COLLECT_STATE), c.out);
  }
  m->Release();
}

// Complete coadds of a background collect become the background references
// that the spectrum nodes are given; sample collects keep their own.
TEST_F(DataManagerDone, StoreReferenceObjects) {
  ScanInfo* scan = MakeScan(1, 1, 20, 100);
  SBeam* bk = SBeamAllocator::Instance().Alloc(4);
  bk->SetSubType(SUBTYPE_COMPLETE_DESC_COADD);
  SBeam* partial = SBeamAllocator::Instance().Alloc(4);
  partial->SetSubType(SUBTYPE_PARTIAL_DESC_COADD);
  scan->AddSource(partial);
  scan->AddSource(bk);
  peer.StoreReferenceObjects(scan, 20, 30);  // not complete: nothing
  EXPECT_EQ(dm.GetReferenceObject(0x100, 1), nullptr);
  peer.StoreReferenceObjects(scan, 10, 100);  // a sample collect
  EXPECT_EQ(dm.GetReferenceObject(0x100, 1), nullptr);
  peer.StoreReferenceObjects(scan, 20, 100);
  EXPECT_EQ(dm.GetReferenceObject(0x100, 1), bk);
  EXPECT_EQ(dm.GetReferenceObject(0x100, 50), bk);
  EXPECT_EQ(dm.GetReferenceObject(0x100, 10), nullptr);
  EXPECT_EQ(dm.GetReferenceObject(0x200, 1), nullptr);
  EXPECT_EQ(bk->GetRefCount(), 4) << "ours, the scan's, the sample slot's and the background's";
  scan->Release();
  bk->Release();
  partial->Release();
}

// ---------------------------------------------------------------------------
// Host memory

TEST(HostMemory, ParsesMemInfoText) {
  const char text[] =
      "MemTotal:       16303412 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:    8000000 kB\n"
      "Buffers:          200000 kB\n"
      "Cached:          3000000 kB\n"
      "SwapTotal:       2097148 kB\n"
      "SwapFree:        2097000 kB\n"
      "HugePages_Total:       0\n";
  MemInfoFields f = ParseMemInfo(text, sizeof text - 1);
  EXPECT_TRUE(f.hasMemTotal && f.hasMemAvailable && f.hasSwap);
  EXPECT_EQ(f.memTotal, 16303412ull * 1024);
  EXPECT_EQ(f.memAvailable, 8000000ull * 1024);
  EXPECT_EQ(f.swapFree, 2097000ull * 1024);

  struct Bad {
    const char* text;
    std::size_t length;
  };
  const std::string huge = "MemTotal: 99999999999999999999999999999 kB\n";
  const Bad bad[] = {
      {"", 0},
      {"MemTotal", 8},
      {"MemTotal:", 9},
      {"MemTotal: kB\n", 13},
      {"MemTotal:    12", 15},  // cut inside the number, no unit
      {"MemTotal: 4 kB\nMemAv", 20},
      {huge.c_str(), huge.size()},
      {"\n\n::\n:1\n", 8},
  };
  for (const Bad& b : bad) {
    MemInfoFields g = ParseMemInfo(b.text, b.length);
    EXPECT_FALSE(g.hasMemAvailable) << b.text;
  }
  EXPECT_EQ(ParseMemInfo("MemTotal:    12", 15).memTotal, 12u);
  EXPECT_EQ(ParseMemInfo(huge.c_str(), huge.size()).memTotal, ~0ull) << "saturates";
  EXPECT_EQ(ParseMemInfo(nullptr, 100).hasMemTotal, false);
  EXPECT_EQ(ParseVmSize("Name:\tx\nVmSize:\t  1024 kB\n", 26), 1024u * 1024);
  EXPECT_EQ(ParseStatmSize("256 10 3 1 0 7 0\n", 17, 4096), 256u * 4096);
  EXPECT_EQ(ParseStatmSize("256", 2, 4096), 25u * 4096) << "reads no further than the length";
  EXPECT_EQ(ParseStatmSize(" 256", 4, 4096), 0u);
  EXPECT_EQ(ParseStatmSize("99999999999999999999999", 23, 4096), ~0ull) << "saturates";
  EXPECT_EQ(ParseStatmSize(nullptr, 10, 4096), 0u);

  HostMemoryStatus st;
  ASSERT_TRUE(ReadHostMemoryStatus(&st));
  EXPECT_GT(st.totalPhys, 0u);
  EXPECT_LE(st.availPhys, st.totalPhys);
  EXPECT_LE(st.memoryLoad, 100u);
  EXPECT_GE(st.totalPage, st.totalPhys);
  EXPECT_LE(st.availVirtual, st.totalVirtual);

  // The address space in use is the process's VmSize, in bytes. It may
  // change between two reads, so the status read is bracketed by two reads
  // of VmSize and must give one of them (or something between).
  auto vmSize = [] {
    std::ifstream in("/proc/self/status");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseVmSize(text.data(), text.size());
  };
  const std::uint64_t before = vmSize();
  ASSERT_TRUE(ReadHostMemoryStatus(&st));
  const std::uint64_t after = vmSize();
  ASSERT_GT(before, 0u);
  const std::uint64_t used = st.totalVirtual - st.availVirtual;
  EXPECT_GE(used, std::min(before, after));
  EXPECT_LE(used, std::max(before, after));
}

// ---------------------------------------------------------------------------
// End to end on the emulated instrument

TEST(DataManagerEmulator, DeliversEachScanAndStopsAfterQuiet) {
  DQueue app, notify;
  {
    DataManager dm;
    ASSERT_EQ(dm.Init(), 0);
    ASSERT_EQ(dm.Connect(90, nullptr), 0);
    ASSERT_EQ(dm.Open(), 0);
    EXPECT_EQ(dm.GetCommType(), 90);
    EXPECT_EQ(dm.GetAvailTypes(), 0xEF5Fu);
    const std::uint32_t types = 0x8000 | 0x4000 | 0x1 | 0x2 | 0x4 | 0x8;
    dm.RegisterDataNotifications(&app, types, SUBTYPE_SINGLET);
    const std::int32_t gen = dm.ApplyNotificationChanges();
    const std::uint32_t id = dm.StartNewCollect(1);
    dm.GetInputQueue()->Post(new DMsg(DM_START_SCANNING, 0, &notify, nullptr, 0));

    const std::uint32_t order[] = {DATATYPE_SCANINFO, DATATYPE_METAVALS, DATATYPE_RAWHWDATA,
                                   DATATYPE_RAWIGRAM, DATATYPE_RAWLASER, DATATYPE_RAWENCODER};
    constexpr int kScans = 3;
    for (int scan = 0; scan < kScans; ++scan) {
      SCOPED_TRACE(scan);
      Delivered d[6];
      for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(TakeDelivery(app, &d[k], 30000));
        EXPECT_EQ(d[k].type, order[k]);
        EXPECT_EQ(d[k].generation, gen);
      }
      auto* si = static_cast<ScanInfo*>(d[0].object);
      auto* meta = static_cast<MetaVals*>(d[1].object);
      EXPECT_EQ(si->GetMetaVals(), meta);
      EXPECT_EQ(SettingOf(meta, MKEY_GEN_COLLECT_ID), static_cast<std::int32_t>(id));
      EXPECT_EQ(SettingOf(meta, MKEY_GEN_COLLECT_MODE), 1);
      EXPECT_EQ(SettingOf(meta, MKEY_GEN_COLLECT_STATE), DState_Collecting);
      EXPECT_EQ(si->GetScanNum(), scan);
      ASSERT_GE(si->GetSourceCount(), 4);
      for (int k = 2; k < 6; ++k) {
        EXPECT_EQ(si->GetSource(k - 2), d[k].object);
        EXPECT_EQ(d[k].object->GetSubType(), SUBTYPE_SINGLET);
      }
      EXPECT_EQ(d[3].object->GetSize(), 58515u / 2);
      EXPECT_EQ(d[4].object->GetSize(), 58515u / 2);
      EXPECT_GT(d[5].object->GetSize(), 1000u) << "the laser timestamps decode into positions";
      EXPECT_EQ(dm.GetDState(), DState_Collecting);
      EXPECT_TRUE(dm.IsCollecting());
      for (Delivered& one : d) one.object->Release();
    }

    // Stop: the notice comes once the input has been quiet for 2 s, after
    // every scan still in flight has been delivered; measured here from the
    // later of the stop request and the last delivery.
    dm.GetInputQueue()->Post(new DMsg(DM_STOP_SCANNING, 0, &notify, nullptr, 0));
    DMsg* stopped = nullptr;
    const auto t0 = Clock::now();
    auto lastDelivery = t0;
    while (!stopped && Clock::now() - t0 < std::chrono::seconds(60)) {
      Delivered d;
      if (TakeDelivery(app, &d, 5)) {
        lastDelivery = Clock::now();
        d.object->Release();
      }
      std::uint8_t err = 0;
      stopped = static_cast<DMsg*>(notify.Accept(&err));
    }
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->m_nId, dm::DMN_STOPPED_COLLECTING);
    EXPECT_EQ(stopped->m_lParam, 0);
    EXPECT_GE(Clock::now() - lastDelivery, std::chrono::milliseconds(1500))
        << "the stop is reported after the quiet period";
    stopped->Release();
    EXPECT_FALSE(dm.IsCollecting());
    EXPECT_EQ(ProcTakeMsg(notify, 50), nullptr);
    EXPECT_EQ(ProcTakeMsg(app, 600), nullptr) << "nothing after the stop notice";

    // Every object of the scans is back in its pool; the manager holds its
    // chain, the collector its settings.
    EXPECT_EQ(dm.GetActiveBlockCount(), 0);
    EXPECT_EQ(ProcObjectsInUse(ScanInfoAllocator::Instance()), 0);
    EXPECT_EQ(ProcObjectsInUse(RawHwDataAllocator::Instance()), 0);
    EXPECT_EQ(ProcObjectsInUse(RawIgramAllocator::Instance()), 0);
    EXPECT_EQ(ProcObjectsInUse(RawLaserAllocator::Instance()), 0);
    EXPECT_EQ(ProcObjectsInUse(RawEncoderAllocator::Instance()), 0);
    EXPECT_EQ(ProcObjectsInUse(DataBlockAllocator::Instance()), 0);
    EXPECT_EQ(ProcObjectsInUse(FilterChainAllocator::Instance()), 1);
    EXPECT_GT(ScanInfoAllocator::Instance().GetObjectCount(), 0);
  }
  // The manager's end empties every pool.
  EXPECT_EQ(MetaValsAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(FilterChainAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(DataBlockAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(ScanInfoAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(RawHwDataAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(RawIgramAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(RawLaserAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(RawEncoderAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(IgramAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(VelCurveAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(SBeamAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(MiniSBeamAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(SpectrumAllocator::Instance().GetObjectCount(), 0);
}

// Deleting the manager while scans are in flight loses nothing: what was
// queued is handled or given back before the pools are emptied.
TEST(DataManagerEmulator, DeleteWhileCollecting) {
  DQueue app, raw, notify;
  {
    DataManager dm;
    ASSERT_EQ(dm.Init(), 0);
    ASSERT_EQ(dm.Connect(90, nullptr), 0);
    ASSERT_EQ(dm.Open(), 0);
    dm.RegisterDataNotifications(&app, 0x8000, SUBTYPE_SINGLET);
    dm.RegisterDataNotifications(&raw, 0x2 | 0x4 | 0x8, SUBTYPE_SINGLET);
    dm.ApplyNotificationChanges();
    dm.GetInputQueue()->Post(new DMsg(DM_START_SCANNING, 0, &notify, nullptr, 0));
    Delivered d;
    ASSERT_TRUE(TakeDelivery(app, &d, 30000));
    d.object->Release();
    EXPECT_EQ(dm.Connect(90, nullptr), -1) << "refused while collecting";
    for (int i = 0; i < 8; ++i) PostScan(dm, MakeScan(100 + i, 0, 1, 20, 4096));
    ProcDrainMessages(app);
    ProcDrainMessages(raw);
  }
  // What was delivered while the manager ended went with its pools.
  DropMessages(app);
  DropMessages(raw);
  DropMessages(notify);
  EXPECT_EQ(ScanInfoAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(RawHwDataAllocator::Instance().GetObjectCount(), 0);
  EXPECT_EQ(DataBlockAllocator::Instance().GetObjectCount(), 0);
}

}  // namespace
