#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "SimFirmwareRig.h"
#include "TestWait.h"
#include "TraceOut.h"
#include "naltousb/NaltoUsb.h"

using namespace nalto;
using Clock = std::chrono::steady_clock;

namespace {

// Times at which a trace text beginning with the given one was seen.
class TimedTrace {
 public:
  explicit TimedTrace(std::string text) : m_Text(std::move(text)) { m_Prev = SetTraceSink(&Sink, this); }
  ~TimedTrace() { SetTraceSink(m_Prev, nullptr); }
  std::vector<Clock::time_point> Times() {
    std::lock_guard<std::mutex> g(m_Lock);
    return m_Times;
  }

 private:
  static void Sink(void* ctx, const char* text) {
    auto* self = static_cast<TimedTrace*>(ctx);
    if (std::string(text).rfind(self->m_Text, 0) != 0) return;
    std::lock_guard<std::mutex> g(self->m_Lock);
    self->m_Times.push_back(Clock::now());
  }
  std::string m_Text;
  TraceSinkFn m_Prev;
  std::mutex m_Lock;
  std::vector<Clock::time_point> m_Times;
};

double ScaledSeconds(Clock::duration d, double scale = 50) {
  return std::chrono::duration<double>(d).count() * scale;
}

}  // namespace

// Every figure below is in the link's own seconds: the tests run the
// monitor 50 times faster than an application gets it.
TEST(UsbConnMonitor, IdleLinkGetsHeartbeatsBusyLinkNone) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  NaltoUsb usb(201);
  ASSERT_EQ(usb.connect(), 0);
  // Idle for 40 s: one heartbeat every one to two seconds once settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  std::size_t idle = dev.firmware->CommandCount(0x10);
  // Lower bounds only loosely: a loaded machine stretches every sleep.
  EXPECT_GE(idle, 6u);
  EXPECT_LE(idle, 40u);

  // Busy for 40 s: an exchange every half second leaves no room for one.
  std::size_t before = dev.firmware->CommandCount(0x10);
  auto end = Clock::now() + std::chrono::milliseconds(800);
  auto block = Command(0x62);
  std::uint8_t reply[64];
  while (Clock::now() < end) {
    ASSERT_EQ(usb.exchangeMessage(block.data(), 16, reply, 16), 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(dev.firmware->CommandCount(0x10) - before, 3u);
}

TEST(UsbConnMonitor, UnplugLosesReplugReconnectsAfterTheDelayThenEveryTwoSeconds) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  NaltoUsb usb(201);
  ASSERT_EQ(usb.connect(), 0);
  TimedTrace attempts("StatusThread(): Looking for reconnection\n");
  dev.usb->Unplug();
  auto lost = Clock::now();
  auto block = Command(0x10);
  std::uint8_t reply[16];
  EXPECT_LT(usb.exchangeMessage(block.data(), 16, reply, 16), 0);
  EXPECT_EQ(usb.GetConnState(), 2);
  // Default delay 15 s, then an attempt every 2 s.
  ASSERT_TRUE(WaitUntil([&] { return attempts.Times().size() >= 4; }));
  auto t = attempts.Times();
  EXPECT_GE(ScaledSeconds(t[0] - lost), 14.0);
  EXPECT_LE(ScaledSeconds(t[0] - lost), 40.0);
  for (std::size_t i = 1; i < t.size(); ++i) {
    EXPECT_GE(ScaledSeconds(t[i] - t[i - 1]), 1.9);
    EXPECT_LE(ScaledSeconds(t[i] - t[i - 1]), 20.0);
  }
  EXPECT_EQ(usb.GetConnState(), 2);
  dev.usb->Replug();
  ASSERT_TRUE(WaitUntil([&] { return usb.GetConnState() == 1; }));
  EXPECT_EQ(usb.exchangeMessage(block.data(), 16, reply, 16), 16);
}

TEST(UsbConnMonitor, GenericChannelDelayIsSettable) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  NaltoUsb usb(201);
  usb.SetDelayReconnectTime(rig.Backends().timings.genericReconnectDelay);
  ASSERT_EQ(usb.connect(), 0);
  TimedTrace attempts("StatusThread(): Looking for reconnection\n");
  dev.usb->Unplug();
  auto lost = Clock::now();
  auto block = Command(0x10);
  std::uint8_t reply[16];
  EXPECT_LT(usb.exchangeMessage(block.data(), 16, reply, 16), 0);
  ASSERT_TRUE(WaitUntil([&] { return !attempts.Times().empty(); }));
  EXPECT_GE(ScaledSeconds(attempts.Times()[0] - lost), 124.0);
}

TEST(UsbConnMonitor, WithoutAutoReconnectALostLinkStaysLost) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  NaltoUsb usb(201);
  usb.DisableAutoReconnect();
  ASSERT_EQ(usb.connect(), 0);
  dev.usb->Unplug();
  auto block = Command(0x10);
  std::uint8_t reply[16];
  EXPECT_LT(usb.exchangeMessage(block.data(), 16, reply, 16), 0);
  EXPECT_EQ(usb.GetConnState(), 2);
  dev.usb->Replug();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // 30 s
  EXPECT_EQ(usb.GetConnState(), 2);
}

TEST(UsbConnMonitor, SilenceBeyondTheLimitIsALoss) {
  UsbTestRig rig;
  rig.Backends().timings.heartbeatIdle = 1000000;  // no heartbeats to keep it alive
  rig.Backends().timings.silenceLimit = 150;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  NaltoUsb usb(201);
  TimedTrace detected("* StatusThread(): Detected loss of connection");
  ASSERT_EQ(usb.connect(), 0);
  ASSERT_TRUE(WaitUntil([&] { return usb.GetConnState() == 2; }));
  EXPECT_FALSE(detected.Times().empty());
  // The device still answers: the next attempt brings the link back.
  ASSERT_TRUE(WaitUntil([&] { return usb.GetConnState() == 1; }));
}

// A lost link on a legacy-driver instrument comes back the same way, on the
// wire of the kind it had.
TEST(UsbConnMonitor, LegacyWireReconnectsAfterReplug) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachControl(rig, 2);
  NaltoUsb usb(1);
  ASSERT_EQ(usb.connect(), 0);
  EXPECT_EQ(std::string(usb.GetDevicePath()), rig.ControlName(2));
  dev.usb->Unplug();
  auto block = Command(0x10);
  std::uint8_t reply[16];
  EXPECT_LT(usb.exchangeMessage(block.data(), 16, reply, 16), 0);
  EXPECT_EQ(usb.GetConnState(), 2);
  dev.usb->Replug();
  ASSERT_TRUE(WaitUntil([&] { return usb.GetConnState() == 1; }));
  EXPECT_EQ(usb.exchangeMessage(block.data(), 16, reply, 16), 16);
  EXPECT_EQ(std::string(usb.GetDevicePath()), rig.ControlName(2));
  EXPECT_EQ(usb.GetCommType(), 1);
}
