/*
 * Tests the USB device class against simulated instruments attached to a test rig, with no
 * hardware involved. Each test that opens a device sets up the rig, puts its backends in place for
 * the scope, attaches devices and then works through ColdFtirDevice. Commands and replies go
 * through one helper that holds the device lock for the whole exchange. The tests read the
 * simulated firmware's command counts, the trace and the connection state to see what happened on
 * the link.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "ColdFtirDevice.h"
#include "SimFirmwareRig.h"
#include "TestWait.h"
#include "TraceCapture.h"

using namespace nalto;
using Clock = std::chrono::steady_clock;

namespace {

// Sends one 16-byte command 0x10 and reads its reply under a single lock, so no other thread can
// take the reply. Returns -2 when the write fails, which stays distinct from the -1 of a failed
// read.
std::int32_t HeartbeatExchange(ColdFtirDevice& device, std::uint32_t capacity, std::uint32_t* received) {
  std::lock_guard<FtirDeviceIf> lock(device);
  auto block = Command(0x10);
  std::uint32_t written = 0;
  if (device.Write(block.data(), 16, &written) != 0) return -2;
  std::vector<std::uint8_t> reply(capacity);
  return device.ReadAll(reply.data(), capacity, received);
}

}  // namespace

TEST(ColdFtirDevice, NotOpenFailsWithoutTouchingALink) {
  UsbTestRig rig;
  // The order of these declarations matters: locals are destroyed in reverse, so the device goes
  // first, then the backends, then the rig they came from.
  ScopedUsbBackends use(rig.Shared());
  ColdFtirDevice device(201);
  std::uint8_t buf[16];
  std::uint32_t n = 0;
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(device.Read(buf, 16, &n), -1);
  EXPECT_EQ(device.ReadAll(buf, 16, &n), -1);
  EXPECT_EQ(device.Write(buf, 16, &n), -1);
  EXPECT_EQ(device.Write(buf, 4, buf, 4), -1);
  EXPECT_EQ(device.GetConnState(), CONN_LOST);
  EXPECT_EQ(device.GetMaxMessageSize(), 508u);
  TraceCapture trace;
  EXPECT_EQ(device.Open(), -1);  // nothing attached
  // The same number twice: -11 as a 32-bit two's complement pattern is 0xFFFFFFF5.
  EXPECT_TRUE(trace.Has("NaltoUsb.connect() failed with code -11 (0xFFFFFFF5)\n"));
  EXPECT_FALSE(device.IsOpen());
}

TEST(ColdFtirDevice, OpensTheApplicationsDeviceAndReportsTheChannelUsed) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto a = AttachGeneric(rig, "usb:1-1");
  auto b = AttachGeneric(rig, "usb:1-2");
  {
    ColdFtirDevice device(1);  // legacy channel asked for, only generic devices attached
    ASSERT_EQ(device.Open(), 0);
    EXPECT_EQ(device.GetCommType(), 201);
    EXPECT_EQ(device.GetConnState(), CONN_GOOD);
  }
  ColdFtirDevice device(201);
  // Two equal devices are attached, so the path decides; the command counts of both below prove
  // which one was reached.
  device.SetDeviceParam("usb:1-2");
  ASSERT_EQ(device.Open(), 0);
  EXPECT_EQ(device.DevicePath(), "usb:1-2");
  std::uint32_t n = 0;
  EXPECT_EQ(HeartbeatExchange(device, 64, &n), 0);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(b.firmware->CommandCount(0x10), 1u);
  EXPECT_EQ(a.firmware->CommandCount(0x10), 0u);
  EXPECT_EQ(device.Close(), 0);
  EXPECT_FALSE(device.IsOpen());
  EXPECT_EQ(device.GetConnState(), CONN_LOST);
}

TEST(ColdFtirDevice, OversizeReplyIsDroppedAndTheNextReplyIsRight) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  ColdFtirDevice device(201);
  ASSERT_EQ(device.Open(), 0);
  TraceCapture trace;
  // Makes the reply far larger than the 100 bytes the reader offers.
  dev.firmware->PadNextReply(3000);
  std::uint32_t n = 0;
  EXPECT_EQ(HeartbeatExchange(device, 100, &n), -1);
  EXPECT_TRUE(trace.Has("Error: ColdFtirDevice::ReadAll(): too much data\n"));
  // The heartbeat thread and other callers are not left waiting, and the
  // next exchange gets its own reply, not the dropped one.
  std::int32_t r = -9;
  // Runs in a second thread on purpose. The exchange lock can be taken again by its owner, so a
  // lock left held would go unnoticed in this thread but would block another.
  std::thread other([&] { r = HeartbeatExchange(device, 64, &n); });
  other.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(n, 16u);
}

TEST(ColdFtirDevice, AbortEndsAReadWaitingOutTheLongTimeOut) {
  UsbTestRig rig;
  // Set so long that only the abort can end the read within the second allowed below.
  rig.Backends().timings.pipeTimeout = 250000;
  // The link's own heartbeat stays away: the silenced reply is the reader's.
  rig.Backends().timings.heartbeatIdle = 250000;
  ScopedUsbBackends use(rig.Shared());
  auto dev = AttachGeneric(rig, "usb:1-1");
  auto device = std::make_unique<ColdFtirDevice>(201);
  ASSERT_EQ(device->Open(), 0);
  dev.firmware->SilenceReplies(1);
  std::int32_t r = 0;
  std::thread reader([&] {
    std::uint32_t n = 0;
    r = HeartbeatExchange(*device, 64, &n);
  });
  // The command is out: the reader is now waiting for its reply.
  EXPECT_TRUE(WaitUntil([&] { return dev.firmware->CommandCount(0x10) == 1; }));
  // The count shows that the command has arrived, not that the reader has got from the write to
  // the read; the pause gives it time to.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = Clock::now();
  // Called without the exchange lock, which the reader holds until its read returns; waiting for
  // the lock here would defeat the abort.
  device->AbortTransfers();
  reader.join();
  // Destroyed inside the timed span, so a slow shutdown fails the test as well.
  device.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(r, -1);
}

TEST(ColdFtirDevice, ListsTheAttachedInstruments) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  std::vector<ColdFtirDevice::Candidate> list;
  EXPECT_FALSE(ColdFtirDevice::GetConnectedDevices(&list));
  EXPECT_TRUE(list.empty());
  auto a = AttachGeneric(rig, "usb:1-1");
  auto b = AttachBulk(rig, "bulk0");
  ASSERT_TRUE(ColdFtirDevice::GetConnectedDevices(&list));
  ASSERT_EQ(list.size(), 2u);
  // The legacy channel comes first although its device was attached second.
  EXPECT_EQ(list[0].commType, 1);
  EXPECT_EQ(list[0].path, rig.BulkPath("bulk0"));
  EXPECT_EQ(list[1].commType, 201);
  EXPECT_EQ(list[1].path, "usb:1-1");
}

// The generic-driver channel waits longer before its first reconnection
// (125 s) than the legacy channel (15 s); figures in the link's own seconds,
// the tests running 50 times faster.
TEST(ColdFtirDevice, GenericChannelWaitsLongerBeforeReconnecting) {
  for (std::int32_t channel : {1, 201}) {
    SCOPED_TRACE(channel);
    UsbTestRig rig;
    ScopedUsbBackends use(rig.Shared());
    auto dev = AttachGeneric(rig, "usb:1-1");
    ColdFtirDevice device(channel);
    ASSERT_EQ(device.Open(), 0);
    // Both rounds end up on channel 201, the only kind attached, so the differing waits below
    // follow from the channel asked for, not the one in use.
    EXPECT_EQ(device.GetCommType(), 201);
    dev.usb->Unplug();
    auto lost = Clock::now();
    std::uint32_t n = 0;
    EXPECT_NE(HeartbeatExchange(device, 64, &n), 0);
    EXPECT_EQ(device.GetConnState(), CONN_LOST);
    dev.usb->Replug();
    ASSERT_TRUE(WaitUntil([&] { return device.GetConnState() == CONN_GOOD; }));
    // Converts real time to link time: 2.5 real seconds count as 125. The lower bounds sit one
    // second under the nominal waits, and the upper bound of 60 keeps the short wait clear of the
    // long one.
    double waited = std::chrono::duration<double>(Clock::now() - lost).count() * 50;
    if (channel == 201) {
      EXPECT_GE(waited, 124.0);
    } else {
      EXPECT_GE(waited, 14.0);
      EXPECT_LT(waited, 60.0);
    }
  }
}
