#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "SimFirmwareRig.h"
#include "TestWait.h"
#include "TraceCapture.h"
#include "naltousb/NaltoUsb.h"

using namespace nalto;
using Clock = std::chrono::steady_clock;

namespace {

std::int32_t Heartbeat(NaltoUsb& usb) {
  auto block = Command(0x10);
  std::uint8_t reply[16];
  if (usb.sendMessage(block.data(), 16) != 0) return -1;
  return usb.receiveMessage(reply, 16);
}

}  // namespace

TEST(NaltoUsbConnect, NoDeviceGivesMinusElevenAndNoList) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  NaltoUsb usb(201);
  EXPECT_EQ(usb.connect(), -11);
  EXPECT_EQ(usb.GetConnState(), 0);
  int count = -1;
  void* list = reinterpret_cast<void*>(1);
  EXPECT_FALSE(NaltoUsb::GetConnectedDevices(&count, &list));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
}

TEST(NaltoUsbConnect, ChoosesByPathThenChannelThenAnything) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto control = AttachControl(rig, 0);
  auto genericA = AttachGeneric(rig, "usb:1-1");
  auto genericB = AttachGeneric(rig, "usb:1-2");
  struct Case {
    std::int32_t type;
    std::string path;
    std::int32_t wantType;
    std::string wantPath;
  };
  const Case cases[] = {
      {201, "usb:1-2", 201, "usb:1-2"},  // the application's device
      {1, "usb:1-2", 201, "usb:1-2"},    // path wins over the channel
      {201, "usb:7-7", 201, "usb:1-1"},  // unknown path: first of the channel
      {1, "", 1, rig.ControlName(0)},    // legacy channel: the control-code device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    NaltoUsb usb;
    ASSERT_EQ(usb.connect(c.type, c.path.c_str()), 0);
    EXPECT_EQ(usb.GetCommType(), c.wantType);
    EXPECT_EQ(std::string(usb.GetDevicePath()), c.wantPath);
    EXPECT_EQ(usb.GetConnState(), 1);
    EXPECT_EQ(Heartbeat(usb), 16);
    usb.disconnect();
    EXPECT_EQ(usb.GetConnState(), 0);
    EXPECT_STREQ(usb.GetDevicePath(), "");
  }
}

TEST(NaltoUsbConnect, LegacyChannelFallsBackToAnyDevice) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto generic = AttachGeneric(rig, "usb:2-4");
  NaltoUsb usb(1);
  TraceCapture trace;
  ASSERT_EQ(usb.connect(), 0);
  EXPECT_EQ(usb.GetCommType(), 201);
  EXPECT_EQ(Heartbeat(usb), 16);
  EXPECT_EQ(generic.firmware->CommandCount(0x10), 1u);
}

TEST(NaltoUsbConnect, BulkPipeDeviceIsPreferredOverControlCodeOnTheLegacyChannel) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto bulk = AttachBulk(rig, "bulk0");
  NaltoUsb usb(1);
  ASSERT_EQ(usb.connect(), 0);
  EXPECT_EQ(usb.GetCommType(), 1);
  EXPECT_EQ(std::string(usb.GetDevicePath()), rig.BulkPath("bulk0"));
  EXPECT_EQ(Heartbeat(usb), 16);
  EXPECT_EQ(bulk.firmware->CommandCount(0x10), 1u);
}

TEST(NaltoUsbDevices, ListsEveryAttachedInstrument) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto a = AttachGeneric(rig, "usb:3-1");
  int count = 0;
  void* list = nullptr;
  ASSERT_TRUE(NaltoUsb::GetConnectedDevices(&count, &list));
  ASSERT_EQ(count, 1);
  auto* recs = static_cast<NaltoUsbDeviceRec*>(list);
  EXPECT_EQ(std::int32_t{recs[0].commType}, 201);
  EXPECT_STREQ(recs[0].path, "usb:3-1");
  NaltoUsbFreeDevices(list);

  auto b = AttachControl(rig, 4);
  ASSERT_TRUE(NaltoUsb::GetConnectedDevices(&count, &list));
  ASSERT_EQ(count, 2);
  recs = static_cast<NaltoUsbDeviceRec*>(list);
  // Packed records: the second one's type is not aligned.
  EXPECT_EQ(std::int32_t{recs[0].commType}, 1);
  EXPECT_EQ(std::string(recs[0].path), rig.ControlName(4));
  std::int32_t second;
  std::memcpy(&second, reinterpret_cast<const char*>(list) + sizeof(NaltoUsbDeviceRec), 4);
  EXPECT_EQ(second, 201);
  NaltoUsbFreeDevices(list);
}

TEST(NaltoUsbExchange, OversizeSizeQueryDiscardedThenNextReplyIsRight) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  NaltoUsb usb(201);
  usb.DisableAutoReconnect();
  ASSERT_EQ(usb.connect(), 0);
  // A reply bigger than the caller can take.
  auto block = Command(0x10);
  dev.firmware->PadNextReply(3000);
  ASSERT_EQ(usb.sendMessage(block.data(), 16), 0);
  ASSERT_EQ(usb.receiveMessage(nullptr, 0), 3016);
  ASSERT_EQ(usb.discardMessage(), 0);
  // Another thread's exchange goes through and gets its own reply.
  std::int32_t r = 0;
  std::thread other([&] { r = Heartbeat(usb); });
  other.join();
  EXPECT_EQ(r, 16);
}

TEST(NaltoUsbExchange, AbandonedSendNeitherBlocksOthersNorDisconnect) {
  UsbTestRig rig;
  // The link's own heartbeat stays away: the replies dropped are the test's.
  rig.Backends().timings.heartbeatIdle = 250000;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  NaltoUsb usb(201);
  ASSERT_EQ(usb.connect(), 0);
  auto block = Command(0x10);
  // A second send on the same thread does not stack a second hold, and
  // ending the exchange frees the link for other threads.
  ASSERT_EQ(usb.sendMessage(block.data(), 16), 0);
  usb.endExchange();
  dev.firmware->DiscardReplies();
  std::int32_t r = 0;
  std::thread other([&] { r = Heartbeat(usb); });
  other.join();
  EXPECT_GT(r, 0);

  // A thread that sends and goes away holding the lock: disconnect still ends.
  std::thread leaker([&] { usb.sendMessage(block.data(), 16); });
  leaker.join();
  auto start = Clock::now();
  usb.disconnect();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(usb.GetConnState(), 0);
}

// The link idles while a thread that went away holds its lock: the
// heartbeat that comes by does not wait for the lock, so the disconnect that
// stops the heartbeat ends.
TEST(NaltoUsbExchange, HeartbeatPassesALockAThreadAbandoned) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  NaltoUsb usb(201);
  ASSERT_EQ(usb.connect(), 0);
  auto block = Command(0x10);
  std::thread leaker([&] { usb.sendMessage(block.data(), 16); });
  leaker.join();
  // Several heartbeat rounds pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * rig.Backends().timings.heartbeatIdle));
  std::atomic<bool> done{false};
  std::thread closer([&] {
    usb.disconnect();
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  if (!done) std::abort();  // the disconnect hangs: end here, not at the suite's time-out
  closer.join();
  EXPECT_EQ(usb.GetConnState(), 0);
}

// The link goes silent while a thread that went away holds its lock: the
// monitor that declares the link lost takes the lock over instead of waiting
// for it, so the disconnect that stops the monitor ends.
TEST(NaltoUsbExchange, SilentLinkWithAnAbandonedLockIsDroppedAndDisconnects) {
  UsbTestRig rig;
  rig.Backends().timings.silenceLimit = 150;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  NaltoUsb usb(201);
  ASSERT_EQ(usb.connect(), 0);
  auto block = Command(0x10);
  std::thread leaker([&] { usb.sendMessage(block.data(), 16); });
  leaker.join();
  ASSERT_TRUE(WaitUntil([&] { return usb.GetConnState() == 2; }));
  std::atomic<bool> done{false};
  std::thread closer([&] {
    usb.disconnect();
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  if (!done) std::abort();  // the disconnect hangs: end here, not at the suite's time-out
  closer.join();
  EXPECT_EQ(usb.GetConnState(), 0);
}

TEST(NaltoUsbExchange, DisconnectCutsShortATransferWaitingOutItsTimeOut) {
  UsbTestRig rig;
  rig.Backends().timings.pipeTimeout = 250000;
  // The link's own heartbeat stays away: the silenced reply is the waiter's.
  rig.Backends().timings.heartbeatIdle = 250000;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  NaltoUsb usb(201);
  ASSERT_EQ(usb.connect(), 0);
  dev.firmware->SilenceReplies(1);
  std::int32_t r = 0;
  std::thread waiter([&] {
    auto block = Command(0x10);
    std::uint8_t reply[16];
    if (usb.sendMessage(block.data(), 16) == 0) r = usb.receiveMessage(reply, 16);
  });
  // The command is out: the waiter now waits for its reply.
  EXPECT_TRUE(WaitUntil([&] { return dev.firmware->CommandCount(0x10) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = Clock::now();
  usb.disconnect();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  waiter.join();
  EXPECT_LT(r, 0);
}

TEST(NaltoUsbExchange, VersionAndTestModeGoThroughTheLink) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  SimUsbConfig cfg;
  cfg.version = {0x00, 0x01, 0x2A, 0x03};
  auto dev = AttachGeneric(rig, "usb:1-1", cfg);
  NaltoUsb usb(201);
  deviceID2 v{};
  EXPECT_EQ(usb.getVersion(&v), -1);
  EXPECT_FALSE(usb.setTestMode(true));
  ASSERT_EQ(usb.connect(), 0);
  ASSERT_EQ(usb.getVersion(&v), 0);
  EXPECT_EQ(v.bytes[2], 0x2A);
  EXPECT_TRUE(usb.setTestMode(true));
  EXPECT_TRUE(dev.usb->TestMode());
  EXPECT_EQ(NaltoUsb::GetLibraryVersion() >> 16, 1u);
}

// The IDs instruments are found by are the application's to set; a bus
// installed for a test keeps its devices, and the defaults come back.
TEST(NaltoUsbDevices, DeviceIdsAreSettable) {
  std::uint16_t vid = 0, pid = 0;
  NaltoUsb::GetDeviceIds(&vid, &pid);
  EXPECT_EQ(vid, 0x1A2B);
  EXPECT_EQ(pid, 0x0201);
  {
    ScopedUsbBackends keep(UsbPlatform::Current());
    NaltoUsb::SetDeviceIds(0x1234, 0x5678);
    NaltoUsb::GetDeviceIds(&vid, &pid);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0x5678);
    EXPECT_EQ(UsbPlatform::Current()->settings.vendorId, 0x1234);
  }
  {
    UsbTestRig rig;
    ScopedUsbBackends use(rig.Shared());
    const auto simulated = UsbPlatform::Current()->generic;
    NaltoUsb::SetDeviceIds(0x1111, 0x2222);
    EXPECT_EQ(UsbPlatform::Current()->generic, simulated);
    EXPECT_EQ(UsbPlatform::Current()->settings.productId, 0x2222);
  }
  NaltoUsb::GetDeviceIds(&vid, &pid);
  EXPECT_EQ(vid, 0x1A2B);
  EXPECT_EQ(pid, 0x0201);
}
