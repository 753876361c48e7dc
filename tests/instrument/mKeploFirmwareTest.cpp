#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ColdChannelFactory.h"
#include <nalto/DataTypes.h>
#include "FirmwareSim.h"
#include <nalto/GenericData.h>
#include <nalto/SBeam.h>
#include <nalto/ScanInfo.h>
#include "SimTransport.h"
#include <nalto/Spectrum.h>
#include "TestWait.h"
#include <nalto/mKeplo.h>

namespace {

using namespace nalto;

// What the data callback received: the values of each object by type.
struct Received {
  std::mutex lock;
  std::vector<std::vector<double>> sbeams;
  std::vector<std::uint32_t> types;
  std::vector<std::uint32_t> subTypes;
};
Received* g_got = nullptr;

std::vector<double> Values(GenericData* obj) {
  void* p = nullptr;
  std::vector<double> v;
  if (obj->LockForRead(&p) == 0 && p) {
    const auto* d = static_cast<const double*>(p);
    v.assign(d, d + obj->GetSize());
  }
  obj->UnlockAfterRead(DATASTATE_UNCHANGED);
  return v;
}

void OnData(std::uint32_t, std::intptr_t object) {
  auto* obj = reinterpret_cast<GenericData*>(object);
  {
    std::lock_guard<std::mutex> g(g_got->lock);
    g_got->types.push_back(obj->GetType());
    g_got->subTypes.push_back(obj->GetSubType());
    if (obj->GetType() == DATATYPE_SBEAM && obj->GetSubType() == SUBTYPE_SINGLET)
      g_got->sbeams.push_back(Values(obj));
  }
  obj->Release();
}

// Runs a collection on `channel` until `beams` single beams arrived.
// `drop`, when given, is let go once the connection stands.
std::vector<std::vector<double>> CollectSingleBeams(CommType channel, std::size_t beams,
                                                    std::shared_ptr<FirmwareSim>* drop = nullptr) {
  Received got;
  g_got = &got;
  {
    mKeplo k;
    // The emulator's recordings exactly, without its per-scan noise.
    EXPECT_EQ(k.SetEmulatedNoise(0.0), 0);
    EXPECT_EQ(k.Connect(channel), 0);
    if (drop) drop->reset();
    k.RegisterDataNotifications(DATATYPE_SBEAM, SUBTYPE_SINGLET, OnData);
    k.ApplyNotificationChanges();
    EXPECT_EQ(k.StartContinuousData(), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::lock_guard<std::mutex> g(got.lock);
          return got.sbeams.size() >= beams;
        },
        60000));
    k.StopContinuousData();
  }
  g_got = nullptr;
  got.sbeams.resize(beams);
  return got.sbeams;
}

// The data manager builds the firmware collector over the simulator. The
// simulator runs the host's filters on the process-wide pools, so it must
// be gone before the instrument object empties them: the transport holds
// it, the test only until it has read it out.
struct FirmwareChannelTest : ::testing::Test {
  std::shared_ptr<FirmwareSim> sim;
  void Use(FirmwareSimConfig cfg) {
    sim = std::make_shared<FirmwareSim>(cfg);
    std::weak_ptr<FirmwareSim> w = sim;
    ColdChannelFactory::SetTransportMaker([w](std::int32_t commType, const void*) -> FtirDeviceIf* {
      auto s = w.lock();
      return s ? new SimTransport(s, commType) : nullptr;
    });
    ColdChannelFactory::SetTimings(CollectorTimings::Scaled(50));
  }
  void TearDown() override { ColdChannelFactory::Reset(); }
};

// Raw data through the whole host chain: the simulator's USB profile sends
// the emulator's two recorded blocks, so the single beams (and the spectrum
// of one against the other) are the emulator's.
TEST_F(FirmwareChannelTest, UsbProfileGivesTheEmulatorsSingleBeams) {
  const auto emulated = CollectSingleBeams(CommType_Emulator, 2);
  Use({});
  std::weak_ptr<FirmwareSim> watch = sim;
  const auto fromFirmware = CollectSingleBeams(CommType_WinUSB, 2, &sim);
  EXPECT_TRUE(watch.expired());
  ASSERT_EQ(emulated.size(), 2u);
  ASSERT_EQ(fromFirmware.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(emulated[i].empty());
    EXPECT_EQ(fromFirmware[i], emulated[i]) << "single beam " << i;
  }
}

TEST_F(FirmwareChannelTest, NetworkProfileDeliversTheFirmwaresObjects) {
  FirmwareSimConfig cfg;
  cfg.profile = FirmwareSimConfig::Profile::Network;
  Use(cfg);
  Received got;
  g_got = &got;
  std::uint32_t released = 0;
  {
    mKeplo k;
    ASSERT_EQ(k.Connect(CommType_Network), 0);
    k.RegisterDataNotifications(DATATYPE_IGRAM | DATATYPE_SBEAM | DATATYPE_SPECTRUM,
                                SUBTYPE_SINGLET | SUBTYPE_COMPLETE_COADD, OnData);
    k.ApplyNotificationChanges();
    ASSERT_EQ(k.StartContinuousData(), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::lock_guard<std::mutex> g(got.lock);
          bool coadd = false;
          for (auto st : got.subTypes) coadd |= st == SUBTYPE_COMPLETE_COADD;
          return got.sbeams.size() >= 2 && coadd;
        },
        60000));
    k.StopContinuousData();
    released = sim->ScansReleased();
    sim.reset();
  }
  g_got = nullptr;
  std::lock_guard<std::mutex> g(got.lock);
  int igrams = 0;
  for (auto t : got.types) igrams += t == DATATYPE_IGRAM;
  EXPECT_GT(igrams, 0);
  ASSERT_GE(got.sbeams.size(), 2u);
  EXPECT_FALSE(got.sbeams[0].empty());
  EXPECT_GT(released, 0u);
}

TEST_F(FirmwareChannelTest, WithoutATransportConnectFailsCleanly) {
  mKeplo k;
  EXPECT_EQ(k.Connect(static_cast<CommType>(4)), -3);  // a channel without a collector
}

}  // namespace
