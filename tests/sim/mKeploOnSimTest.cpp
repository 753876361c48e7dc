// An instrument object on the simulated instrument: over the USB channel
// the raw blocks go through the whole host chain and give the single beams
// the emulated instrument gives for the same modelled blocks, and a sample
// collection (the film moved into the beam) gives the film's spectrum; over
// the network channel the firmware's finished single beams arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "ColdChannelFactory.h"
#include "FirmwareSim.h"
#include <nalto/SBeam.h>
#include "SimTransport.h"
#include <nalto/Spectrum.h>
#include <nalto/mKeplo.h>

namespace nalto {
namespace {

using namespace std::chrono_literals;

struct Beam {
  std::uint32_t type = 0, subtype = 0;
  double first = 0, last = 0;
  std::vector<double> y;
};

// What the instrument object delivered (callbacks come on its data thread).
struct Delivered {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Beam> beams;
};
Delivered* g_delivered = nullptr;

void OnData(std::uint32_t, std::intptr_t object) {
  auto* obj = reinterpret_cast<GenericData*>(object);
  Beam b;
  b.type = obj->GetType();
  b.subtype = obj->GetSubType();
  auto* sb = dynamic_cast<SBeam*>(obj);
  auto* sp = dynamic_cast<Spectrum*>(obj);
  void* data = nullptr;
  if ((sb || sp) && obj->LockForRead(&data) == 0) {
    const auto* d = static_cast<const double*>(data);
    b.y.assign(d, d + obj->GetSize());
    obj->UnlockAfterRead(DATASTATE_UNCHANGED);
    if (sb) sb->GetXRange(&b.first, &b.last);
    if (sp) sp->GetXRange(&b.first, &b.last);
  }
  obj->Release();
  if (!g_delivered) return;
  std::lock_guard<std::mutex> lock(g_delivered->mu);
  g_delivered->beams.push_back(std::move(b));
  g_delivered->cv.notify_all();
}

// Collects with `mode` until `count` objects of `type` and `subtype` came;
// returns them.
std::vector<Beam> Collect(mKeplo& k, DmCollectMode mode, std::uint32_t type, std::uint32_t subtype,
                          std::size_t count) {
  {
    std::lock_guard<std::mutex> lock(g_delivered->mu);
    g_delivered->beams.clear();
  }
  k.StartNewCollect(mode);
  EXPECT_EQ(k.StartContinuousData(), 0);
  std::vector<Beam> got;
  std::unique_lock<std::mutex> lock(g_delivered->mu);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    got.clear();
    for (const Beam& b : g_delivered->beams)
      if (b.type == type && b.subtype == subtype) got.push_back(b);
    if (got.size() >= count) break;
    if (g_delivered->cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  lock.unlock();
  k.StopContinuousData();
  return got;
}

void Prepare(mKeplo& k) {
  k.SetIgramCoaddCount(2);
  k.RegisterDataNotifications(DATATYPE_SBEAM | DATATYPE_SPECTRUM,
                              SUBTYPE_SINGLET | SUBTYPE_COMPLETE_DESC_COADD, &OnData);
  k.ApplyNotificationChanges();
}

bool Same(const Beam& a, const Beam& b) { return a.y == b.y && a.first == b.first && a.last == b.last; }

// The same values on an axis equal to float precision.
bool SameValues(const Beam& a, const Beam& b) {
  return a.y == b.y && a.first == static_cast<double>(static_cast<float>(b.first)) &&
         a.last == static_cast<double>(static_cast<float>(b.last));
}

TEST(mKeploOnSimTest, SimulatedInstrumentGivesTheEmulatorsSingleBeamsAndTheFilmsSpectrum) {
  Delivered delivered;
  g_delivered = &delivered;

  // The emulated instrument: the single beams of its two recordings.
  std::vector<Beam> reference;
  {
    mKeplo k;
    // Without its per-scan noise the emulator gives its recordings exactly.
    ASSERT_EQ(k.SetEmulatedNoise(0.0), 0);
    ASSERT_EQ(k.Connect(CommType_Emulator), 0);
    Prepare(k);
    reference = Collect(k, DmCollect_Background, DATATYPE_SBEAM, SUBTYPE_SINGLET, 2);
  }
  // A loaded machine may deliver more than two before the wait looks.
  ASSERT_GE(reference.size(), 2u);
  ASSERT_FALSE(Same(reference[0], reference[1]));

  // The simulated instrument over its USB channel, with the film shuttle.
  FirmwareSimConfig cfg;
  cfg.sample = SimSample::Polystyrene;
  auto sim = std::make_shared<FirmwareSim>(cfg);
  ColdChannelFactory::SetTransportMaker(
      [sim](std::int32_t, const void*) -> FtirDeviceIf* { return new SimTransport(sim, 1); });
  ColdChannelFactory::SetTimings(CollectorTimings::Scaled(50));
  {
    mKeplo k;
    ASSERT_EQ(k.Connect(CommType_USB), 0);
    EXPECT_TRUE(sim->Connected());
    Prepare(k);
    std::vector<Beam> singles = Collect(k, DmCollect_Background, DATATYPE_SBEAM, SUBTYPE_SINGLET, 4);
    ASSERT_GE(singles.size(), 4u);
    EXPECT_FALSE(sim->FilmInBeam());
    for (const Beam& b : singles) {
      EXPECT_TRUE(Same(b, reference[0]) || Same(b, reference[1]))
          << "a single beam the emulator does not give";
    }
    std::vector<Beam> spectra =
        Collect(k, DmCollect_SampleWithReference, DATATYPE_SPECTRUM, SUBTYPE_COMPLETE_DESC_COADD, 1);
    EXPECT_TRUE(sim->FilmInBeam());
    ASSERT_GE(spectra.size(), 1u);
    const Beam& sp = spectra[0];
    ASSERT_GT(sp.y.size(), 1000u);
    auto at = [&](double nu) {
      const double i = (nu - sp.first) / (sp.last - sp.first) * static_cast<double>(sp.y.size() - 1);
      return sp.y[static_cast<std::size_t>(std::lround(i))];
    };
    EXPECT_GT(at(1601.2), 0.2) << "polystyrene band";
    EXPECT_GT(at(1601.2), 5 * std::fabs(at(2000.0))) << "against the baseline";
    k.Disconnect();
  }

  // The network profile: the single beams are the firmware's own, made by
  // the same filters from the same blocks.
  FirmwareSimConfig net;
  net.profile = FirmwareSimConfig::Profile::Network;
  auto netSim = std::make_shared<FirmwareSim>(net);
  ColdChannelFactory::SetTransportMaker(
      [netSim](std::int32_t, const void*) -> FtirDeviceIf* { return new SimTransport(netSim, 2); });
  {
    mKeplo k;
    ASSERT_EQ(k.Connect(CommType_Network), 0);
    Prepare(k);
    std::vector<Beam> singles = Collect(k, DmCollect_Background, DATATYPE_SBEAM, SUBTYPE_SINGLET, 2);
    ASSERT_GE(singles.size(), 2u);
    std::uint32_t wanted = 0;
    netSim->WantedTypes(&wanted, nullptr);
    EXPECT_TRUE(wanted & DATATYPE_SBEAM) << "the firmware makes the single beams";
    for (const Beam& b : singles) {
      // The axis travels as the scan's float limits.
      EXPECT_TRUE(SameValues(b, reference[0]) || SameValues(b, reference[1]))
          << "a single beam the emulator does not give";
    }
    k.Disconnect();
  }
  ColdChannelFactory::Reset();
  g_delivered = nullptr;
}

}  // namespace
}  // namespace nalto
