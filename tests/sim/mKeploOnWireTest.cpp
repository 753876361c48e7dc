// An instrument object on the network and serial channels, with the real
// transports, against the simulator served on loopback TCP and on a
// pseudo-terminal: collections end to end, link faults in the middle of a
// collection, and destruction in the middle of a collection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ColdChannelFactory.h"
#include "FirmwareSim.h"
#include "DataAllocators.h"
#include "NetAddress.h"
#include "ProcTestSupport.h"
#include <nalto/SBeam.h>
#include "SimPtyServer.h"
#include "SimTcpServer.h"
#include <nalto/Spectrum.h>
#include "TestWait.h"
#include <nalto/mKeplo.h>

namespace nalto {
namespace {

using namespace std::chrono_literals;

struct Record {
  std::mutex mu;
  std::condition_variable cv;
  int singles = 0;
  int coadds = 0;  // complete coadded single beams
  std::vector<double> spectrum;
  double first = 0, last = 0;
  std::vector<std::uint32_t> status;
};
Record* g_rec = nullptr;

void OnData(std::uint32_t, std::intptr_t object) {
  auto* obj = reinterpret_cast<GenericData*>(object);
  if (g_rec) {
    std::lock_guard<std::mutex> lock(g_rec->mu);
    if (obj->GetType() == DATATYPE_SBEAM && obj->GetSubType() == SUBTYPE_SINGLET) ++g_rec->singles;
    if (obj->GetType() == DATATYPE_SBEAM && obj->GetSubType() == SUBTYPE_COMPLETE_DESC_COADD) ++g_rec->coadds;
    auto* sp = dynamic_cast<Spectrum*>(obj);
    void* data = nullptr;
    if (sp && obj->GetSubType() == SUBTYPE_COMPLETE_DESC_COADD && obj->LockForRead(&data) == 0) {
      const auto* d = static_cast<const double*>(data);
      g_rec->spectrum.assign(d, d + obj->GetSize());
      obj->UnlockAfterRead(DATASTATE_UNCHANGED);
      sp->GetXRange(&g_rec->first, &g_rec->last);
    }
    g_rec->cv.notify_all();
  }
  obj->Release();
}

void OnStatus(std::uint32_t code, std::intptr_t) {
  if (!g_rec) return;
  std::lock_guard<std::mutex> lock(g_rec->mu);
  g_rec->status.push_back(code);
  g_rec->cv.notify_all();
}

enum class Wire { Tcp, Pty };

// One simulated instrument served on a wire, and the channel's address.
class WireRig {
 public:
  WireRig(Wire wire, SimWireOptions options = {}, std::uint32_t chunk = 4096) : m_wire(wire) {
    FirmwareSimConfig cfg;
    cfg.profile = FirmwareSimConfig::Profile::Network;
    cfg.sample = SimSample::Polystyrene;
    cfg.chunkSize = chunk;  // every object in several chunks
    sim = std::make_unique<FirmwareSim>(cfg);
    if (wire == Wire::Tcp) {
      tcp = std::make_unique<SimTcpServer>(*sim, options);
      EXPECT_GT(tcp->Start(0), 0);
      address = Utf8ToUtf16("127.0.0.1:" + std::to_string(tcp->Port()));
    } else {
      dir = std::filesystem::temp_directory_path() /
            ("nalto-wire-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
      std::filesystem::create_directories(dir);
      pty = std::make_unique<SimPtyServer>(*sim, options);
      path = pty->Start((dir / "instrument").string());
      EXPECT_FALSE(path.empty());
    }
    // Scaled, except the wait for the next scan: a loaded machine may take
    // longer than a scaled fill time-out to model a scan.
    CollectorTimings timings = CollectorTimings::Scaled(50);
    timings.fillPollMs = CollectorTimings{}.fillPollMs;
    ColdChannelFactory::SetTimings(timings);
    ColdChannelFactory::SetLinkTimings(NetTimings{}.Scaled(50), SerialTimings{}.Scaled(50));
  }
  ~WireRig() { Stop(); }
  // The simulator models scans with the host's filters and pools, which an
  // instrument object empties when it goes: the simulator stops first.
  void Stop() {
    if (tcp) tcp->Stop();
    if (pty) pty->Stop();
    pty.reset();
    ColdChannelFactory::Reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::int32_t Connect(mKeplo& k) {
    return m_wire == Wire::Tcp ? k.Connect(CommType_Network, address.c_str())
                               : k.Connect(CommType_Serial, path.c_str());
  }
  SimWireCore& Core() { return tcp ? tcp->Core() : pty->Core(); }

  std::unique_ptr<FirmwareSim> sim;
  std::unique_ptr<SimTcpServer> tcp;
  std::unique_ptr<SimPtyServer> pty;
  std::u16string address;
  std::string path;
  std::filesystem::path dir;

 private:
  Wire m_wire;
};

class mKeploOnWireTest : public ::testing::TestWithParam<Wire> {
 protected:
  void SetUp() override { g_rec = &rec; }
  void TearDown() override { g_rec = nullptr; }
  void Prepare(mKeplo& k) {
    k.SetIgramCoaddCount(2);
    k.RegisterDataNotifications(DATATYPE_SBEAM | DATATYPE_SPECTRUM,
                                SUBTYPE_SINGLET | SUBTYPE_COMPLETE_DESC_COADD, &OnData);
    k.ApplyNotificationChanges();
    k.RegisterStatusNotifications(&OnStatus);
  }
  template <class Pred>
  bool WaitRec(Pred pred, std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lock(rec.mu);
    return rec.cv.wait_for(lock, limit, [&] { return pred(rec); });
  }
  Record rec;
};

TEST_P(mKeploOnWireTest, BackgroundSampleAndSpectrum) {
  WireRig rig(GetParam());
  mKeplo k;
  ASSERT_EQ(rig.Connect(k), 0);
  EXPECT_TRUE(rig.sim->Connected());
  Prepare(k);
  k.StartNewCollect(DmCollect_Background);
  ASSERT_EQ(k.StartContinuousData(), 0);
  // A whole background coadd, the reference of the sample.
  ASSERT_TRUE(WaitRec([](Record& r) { return r.coadds >= 1; }));
  k.StopContinuousData();
  EXPECT_FALSE(rig.sim->FilmInBeam());

  k.StartNewCollect(DmCollect_SampleWithReference);
  ASSERT_EQ(k.StartContinuousData(), 0);
  ASSERT_TRUE(WaitRec([](Record& r) { return !r.spectrum.empty(); }));
  k.StopContinuousData();
  EXPECT_TRUE(rig.sim->FilmInBeam());
  rig.Stop();
  std::lock_guard<std::mutex> lock(rec.mu);
  const auto& y = rec.spectrum;
  ASSERT_GT(y.size(), 1000u);
  auto at = [&](double nu) {
    const double i = (nu - rec.first) / (rec.last - rec.first) * static_cast<double>(y.size() - 1);
    return y[static_cast<std::size_t>(std::lround(i))];
  };
  EXPECT_GT(at(1601.2), 0.2) << "polystyrene band";
  EXPECT_GT(at(1601.2), 5 * std::fabs(at(2000.0))) << "against the baseline";
}

// The link fails in the middle of a collection; the application sees the
// loss, reconnects after the link is back and collects on. Every scan the
// firmware released reached the application once.
TEST_P(mKeploOnWireTest, LinkFaultsMidCollectionLoseNothing) {
  enum Fault { Kill, Reset, Silent, Drop };
  std::vector<Fault> faults =
      GetParam() == Wire::Tcp ? std::vector<Fault>{Kill, Reset, Silent} : std::vector<Fault>{Drop, Silent};
  for (Fault f : faults) {
    SCOPED_TRACE(f);
    {
      std::lock_guard<std::mutex> lock(rec.mu);
      rec.singles = 0;
      rec.status.clear();
    }
    const std::int32_t siInUse = ProcObjectsInUse(ScanInfoAllocator::Instance());
    const std::int32_t metaInUse = ProcObjectsInUse(MetaValsAllocator::Instance());
    {
      WireRig rig(GetParam());
      mKeplo k;
      ASSERT_EQ(rig.Connect(k), 0);
      Prepare(k);
      k.StartNewCollect(DmCollect_Background);
      ASSERT_EQ(k.StartContinuousData(), 0);
      ASSERT_TRUE(WaitRec([](Record& r) { return r.singles >= 2; }));
      if (f == Kill) rig.tcp->Stop();
      if (f == Reset) rig.tcp->ResetConnection();
      if (f == Silent) rig.Core().Silence(100s);
      if (f == Drop) rig.pty->DropLink(300ms);
      auto has = [](const Record& r, std::uint32_t code) {
        for (auto c : r.status)
          if (c == code) return true;
        return false;
      };
      ASSERT_TRUE(WaitRec([&](Record& r) { return has(r, DMN_CONNECTION_LOST); }));
      // The simulator comes back.
      if (f == Kill) {
        ASSERT_GT(rig.tcp->Start(0), 0);
      }
      if (f == Silent) rig.Core().Silence(0ms);
      ASSERT_TRUE(WaitRec([&](Record& r) { return has(r, DMN_CONNECTION_REGAINED); }));
      // The firmware connection comes back when the application asks.
      ASSERT_TRUE(WaitUntil([&] { return k.Reconnect() == 0; }, 20000));
      int before = 0;
      {
        std::lock_guard<std::mutex> lock(rec.mu);
        before = rec.singles;
      }
      k.StartNewCollect(DmCollect_Background);
      ASSERT_EQ(k.StartContinuousData(), 0);
      ASSERT_TRUE(WaitRec([&](Record& r) { return r.singles >= before + 2; }));
      k.StopContinuousData();
      // Every released scan came once (its single beam). The host hands a
      // scan on before it releases it, so the scan the fault cut off after
      // its delivery reached the application but never the firmware's
      // release (the firmware drops it when the host connects again).
      // The stop may overtake the release of the last scan delivered.
      auto singles = [&] {
        std::lock_guard<std::mutex> lock(rec.mu);
        return static_cast<std::uint32_t>(rec.singles);
      };
      WaitUntil([&] { return singles() <= rig.sim->ScansReleased() + 1; }, 5000);
      const auto released = rig.sim->ScansReleased();
      EXPECT_GE(singles(), released);
      EXPECT_LE(singles(), released + 1);
      rig.Stop();
    }
    EXPECT_TRUE(WaitUntil([&] {
      return ProcObjectsInUse(ScanInfoAllocator::Instance()) == siInUse &&
             ProcObjectsInUse(MetaValsAllocator::Instance()) == metaInUse;
    }));
  }
}

TEST_P(mKeploOnWireTest, DestroyingTheInstrumentMidCollectionIsQuick) {
  WireRig rig(GetParam());
  // The links' own clock rules: no quiet-time rule ends the wait below
  // within the second.
  ColdChannelFactory::SetLinkTimings(NetTimings{}, SerialTimings{});
  auto k = std::make_unique<mKeplo>();
  ASSERT_EQ(rig.Connect(*k), 0);
  Prepare(*k);
  k->StartNewCollect(DmCollect_Background);
  ASSERT_EQ(k->StartContinuousData(), 0);
  ASSERT_TRUE(WaitRec([](Record& r) { return r.singles >= 1; }));
  // A silent instrument leaves the collector waiting in an exchange.
  rig.Core().Silence(100s);
  std::this_thread::sleep_for(50ms);
  // The simulator models scans with the process's pools, which the
  // instrument object empties: a read-out waits for the scan it may still
  // be making.
  (void)rig.sim->ScansProduced();
  const auto start = std::chrono::steady_clock::now();
  k.reset();
  EXPECT_LT(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
      1000);
}

INSTANTIATE_TEST_SUITE_P(Channels, mKeploOnWireTest, ::testing::Values(Wire::Tcp, Wire::Pty),
                         [](const auto& info) { return info.param == Wire::Tcp ? "Network" : "Serial"; });

}  // namespace
}  // namespace nalto
