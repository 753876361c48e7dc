#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ColdChannelFactory.h"
#include <nalto/DataTypes.h>
#include <nalto/GenericData.h>
#include "SimFirmwareRig.h"
#include "TestWait.h"
#include <nalto/mKeplo.h>

namespace {

using namespace nalto;

struct Got {
  std::mutex lock;
  std::vector<std::vector<double>> sbeams, igrams;
};
Got* g_got = nullptr;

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
    if (obj->GetSubType() == SUBTYPE_SINGLET) {
      if (obj->GetType() == DATATYPE_SBEAM) g_got->sbeams.push_back(Values(obj));
      if (obj->GetType() == DATATYPE_IGRAM) g_got->igrams.push_back(Values(obj));
    }
  }
  obj->Release();
}

// Collects `n` single beams and interferograms on `channel`; `beforeEnd`
// runs once the collection stopped, before the instrument object goes.
void Collect(mKeplo& k, CommType channel, const char* target, std::size_t n, Got* got) {
  g_got = got;
  ASSERT_EQ(k.Connect(channel, target), 0);
  k.RegisterDataNotifications(DATATYPE_SBEAM | DATATYPE_IGRAM, SUBTYPE_SINGLET, OnData);
  k.ApplyNotificationChanges();
  ASSERT_EQ(k.StartContinuousData(), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(got->lock);
        return got->sbeams.size() >= n && got->igrams.size() >= n;
      },
      60000));
  k.StopContinuousData();
}

}  // namespace

// A simulated instrument on each driver sends the emulator's recorded
// blocks through the whole USB stack (wire, link and transport): the host
// chain makes the emulator's interferograms and single beams.
class mKeploOverUsbWire : public ::testing::TestWithParam<SimUsbKind> {};

TEST_P(mKeploOverUsbWire, GivesTheEmulatorsResults) {
  Got emulated;
  {
    mKeplo k;
    ASSERT_EQ(k.SetEmulatedNoise(0.0), 0);
    Collect(k, CommType_Emulator, nullptr, 2, &emulated);
    g_got = nullptr;
  }
  ColdChannelFactory::SetTimings(CollectorTimings::Scaled(50));
  Got usb;
  {
    UsbTestRig rig;
    ScopedUsbBackends use(rig.Shared());
    const bool generic = GetParam() == SimUsbKind::Generic;
    auto dev =
        std::make_unique<SimUsbFirmware>(generic ? AttachGeneric(rig, "usb:1-4") : AttachControl(rig, 0));
    {
      mKeplo k;
      Collect(k, generic ? CommType_WinUSB : CommType_USB, nullptr, 2, &usb);
      EXPECT_EQ(k.GetCommType(), generic ? CommType_WinUSB : CommType_USB);
      EXPECT_EQ(k.Disconnect(), 0);
      g_got = nullptr;
      // The simulator goes before the instrument object empties the pools.
      if (generic)
        rig.Bus().Detach("usb:1-4");
      else
        rig.Control().Attach(rig.ControlName(0), nullptr);
      dev.reset();
    }
  }
  ColdChannelFactory::Reset();
  ASSERT_GE(emulated.sbeams.size(), 2u);
  ASSERT_GE(usb.sbeams.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(emulated.sbeams[i].empty());
    EXPECT_EQ(usb.igrams[i], emulated.igrams[i]) << "interferogram " << i;
    EXPECT_EQ(usb.sbeams[i], emulated.sbeams[i]) << "single beam " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, mKeploOverUsbWire,
                         ::testing::Values(SimUsbKind::Generic, SimUsbKind::ControlCode),
                         [](const auto& info) {
                           return info.param == SimUsbKind::Generic ? "generic" : "controlcode";
                         });

// Destroying the instrument object while its collector waits in a transfer
// that would take the full 250 s time-out returns at once.
TEST(mKeploOverUsb, DestroyMidTransferReturnsWithinASecond) {
  ColdChannelFactory::SetTimings(CollectorTimings::Scaled(50));
  UsbTestRig rig;
  rig.Backends().timings.pipeTimeout = 250000;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-4");
  Got got;
  auto k = std::make_unique<mKeplo>();
  Collect(*k, CommType_WinUSB, nullptr, 1, &got);
  ASSERT_EQ(k->StartContinuousData(), 0);
  dev.firmware->HoldScans(true);
  dev.firmware->SilenceReplies(1000000);
  // Let the collector's next request go out and wait for its answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The simulator models scans with the process's pools, which the
  // instrument object empties: a read-out waits for a scan it may still be
  // making.
  (void)dev.firmware->ScansProduced();
  auto start = std::chrono::steady_clock::now();
  k.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  g_got = nullptr;
  ColdChannelFactory::Reset();
}
