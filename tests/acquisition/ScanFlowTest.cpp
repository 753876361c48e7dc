#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AcqScanQueue.h"
#include "DataCollector.h"
#include "DataFiles.h"
#include <nalto/FileCollectInfo.h>
#include "FileCollectInfoStore.h"
#include "FileDataCollector.h"
#include <nalto/RawHwData.h>
#include "DataAllocators.h"
#include "ScanFlowGate.h"
#include <nalto/ScanInfo.h>
#include "TestWait.h"
#include "TraceCapture.h"

using namespace nalto;

namespace fs = std::filesystem;
using nalto::ScanFlowGate;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWaitMs = 20000;

// A collector whose scans the test posts itself, as a live instrument's
// task would.
class LiveProbe : public DataCollector {
 public:
  LiveProbe() : DataCollector("LiveProbe", 0) { StartTask(8); }
  ~LiveProbe() override { DeleteTask(); }
  std::int32_t Init() override { return CreateValueLists(); }
  std::int32_t GetAvailTypes(std::uint32_t* s, std::uint32_t* c) override {
    *s = *c = 0;
    return 0;
  }
  std::int32_t SetDataTypes(std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t RefreshSystemVals() override { return 0; }
  std::int32_t GetCommType() override { return 7; }
  using DataCollector::PostScan;

 protected:
  std::uint32_t TaskEntry() override {
    for (;;)
      if (DMsg* m = GetMsg(-1)) m->Release();
  }
};

ScanInfo* ScanNumbered(std::int32_t n) {
  ScanInfo* si = ScanInfoAllocator::Instance().Alloc(0);
  si->SetScanNum(n);
  return si;
}

// A numbered series of small raw files in a temporary folder, installed as
// the playback configuration while it lives.
class Series {
 public:
  Series(int files, std::int32_t delayMs) {
    static int n = 0;
    m_dir =
        fs::temp_directory_path() / ("nalto-flow-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(m_dir);
    FileCollectInfo info = GetDefaultFileCollectInfo();
    std::snprintf(info.m_szDirectory, sizeof info.m_szDirectory, "%s", m_dir.c_str());
    std::snprintf(info.m_szBaseName, sizeof info.m_szBaseName, "scan");
    info.m_nFirstIndex = 0;
    info.m_nLastIndex = files - 1;
    info.m_nFormat = FCI_FORMAT_BINARY;
    info.m_nDelayMs = delayMs;
    for (int i = 0; i < files; ++i) {
      char name[512];
      FileDataCollector::BuildFileName(info, i, name, sizeof name);
      RawHwData* raw = RawHwDataAllocator::Instance().Alloc(4);
      const std::int32_t words[4] = {i << 8, 1, 2, 3};
      raw->SetFromWords(words, 4);
      EXPECT_EQ(SaveDataToName(raw, name, DATAFILE_BINARY), 0);
      raw->Release();
    }
    SetAppFileCollectInfo(&info);
    InstallFileCollectInfo();
  }
  ~Series() {
    SetAppFileCollectInfo(nullptr);
    InstallFileCollectInfo();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

 private:
  fs::path m_dir;
};

// A player connected as the data manager connects it, with a flow gate.
struct Player {
  explicit Player(ScanFlowGate* gate) : collector(std::make_unique<FileDataCollector>()) {
    EXPECT_EQ(collector->Init(), 0);
    collector->SetDataQueue(dm.Queue());
    collector->SetScanFlow(gate);
  }
  void Send(std::uint32_t code) {
    ASSERT_EQ(collector->PostMsg(new DMsg(code, 0, requester.Queue(), nullptr, 0)), 0);
  }
  AcqScanQueue dm;
  AcqScanQueue requester;
  std::unique_ptr<FileDataCollector> collector;
};

}  // namespace

TEST(ScanFlowTest, ALiveSourceDropsAndCountsWhatFindsNoRoom) {
  ScanFlowGate gate(2);
  AcqScanQueue dm;
  LiveProbe live;
  live.SetDataQueue(dm.Queue());
  live.SetScanFlow(&gate);
  TraceCapture cap;
  for (int n = 0; n < 5; ++n) live.PostScan(ScanNumbered(n), nullptr);
  EXPECT_EQ(dm.Count(), 2u);
  EXPECT_EQ(gate.InFlight(), 2);
  EXPECT_EQ(live.GetLossCount(), 3);
  EXPECT_EQ(cap.Count("Warning: LiveProbe dropped scan 4: processing is behind (3 dropped so far)\n"), 1);
  // The receiver gives back the slots of the scans marked as holding one.
  for (int n = 0; n < 2; ++n) {
    AcqMsgPtr msg = dm.Poll();
    DataMsg* d = AcqScanQueue::AsData(msg);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->m_lValue2, DC_SCAN_WHOLE | DC_SCAN_COUNTED);
    EXPECT_EQ(d->m_pObject->GetScanNum(), n);
    gate.Leave();
  }
  live.PostScan(ScanNumbered(5), nullptr);
  EXPECT_EQ(dm.Count(), 1u);
  EXPECT_EQ(live.GetLossCount(), 3);
  EXPECT_LE(gate.Peak(), 2);
}

TEST(ScanFlowTest, PlaybackAtFullSpeedWaitsForRoomAndLosesNothing) {
  Series series(3, 0);
  ScanFlowGate gate(3);
  Player p(&gate);
  p.Send(DC_START_COLLECTING);
  ASSERT_TRUE(WaitUntil([&] { return p.dm.Count() == 3; }));
  // However long nothing is processed, the player does not get ahead.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(p.dm.Count(), 3u);
  EXPECT_EQ(gate.InFlight(), 3);
  // Each scan taken frees a slot for the next: consecutive raw scan numbers,
  // none dropped.
  for (std::int32_t n = 0; n < 40; ++n) {
    AcqMsgPtr msg = p.dm.Next(kWaitMs);
    DataMsg* d = AcqScanQueue::AsData(msg);
    ASSERT_NE(d, nullptr) << n;
    EXPECT_TRUE(d->m_lValue2 & DC_SCAN_COUNTED);
    auto* raw = static_cast<RawHwData*>(static_cast<ScanInfo*>(d->m_pObject)->GetSource(0));
    EXPECT_EQ(raw->GetScanNum(), n);
    raw->Release();
    msg.reset();
    gate.Leave();
  }
  EXPECT_EQ(p.collector->GetLossCount(), 0);
  EXPECT_LE(gate.Peak(), 3);
  // A player waiting for room still answers a stop at once.
  p.Send(DC_STOP_COLLECTING);
  AcqMsgPtr stopped = p.requester.Next(kWaitMs);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->m_nId, DCN_STOPPED_COLLECTING);
  p.dm.Drain();
  while (gate.InFlight() > 0) gate.Leave();
  p.collector.reset();
  EXPECT_EQ(gate.InFlight(), 0) << "no slot kept by a stopped player";
}

// A stop or the exit message ends the delay before a scan and a wait for
// room at once; before, the delay was slept through.
TEST(ScanFlowTest, StopAndDestructionCutTheDelayAndTheWaitForRoomShort) {
  Series series(1, 60000);
  ScanFlowGate gate(1);
  {
    Player p(&gate);
    p.Send(DC_START_COLLECTING);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    p.Send(DC_STOP_COLLECTING);
    AcqMsgPtr stopped = p.requester.Next(kWaitMs);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->m_nId, DCN_STOPPED_COLLECTING);
    p.Send(DC_START_COLLECTING);
    p.collector.reset();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20)) << "the 60 s delay was waited out";
    EXPECT_EQ(p.dm.Count(), 0u);
  }
  ASSERT_TRUE(gate.TryEnter());  // the chain is full from now on
  Series fast(1, 0);
  Player p(&gate);
  p.Send(DC_START_COLLECTING);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.Send(DC_STOP_COLLECTING);
  AcqMsgPtr stopped = p.requester.Next(kWaitMs);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->m_nId, DCN_STOPPED_COLLECTING);
  EXPECT_EQ(p.dm.Count(), 0u);
  p.Send(DC_START_COLLECTING);
  const auto t0 = Clock::now();
  p.collector.reset();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(gate.InFlight(), 1);
}
