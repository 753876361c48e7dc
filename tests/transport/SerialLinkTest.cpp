/*
 * Runs the serial link against a simulated instrument on a pseudo-terminal and checks port rules,
 * framing, time-outs, loss and recovery. As in the network tests, Serve sets up the simulator and
 * the line and has to come before OpenDevice, which uses the path Serve stored. Some tests use the
 * device object, others BtCom directly to reach port and lock states. Short timings keep the waits
 * small, and a silenced or cut line brings out the time limits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "BtCom.h"
#include "ColdFtirBtIf.h"
#include "FirmwareSim.h"
#include "LinkTestSupport.h"
#include "NetFrame.h"
#include "SerialPort.h"
#include "SimPtyServer.h"
#include "TestWait.h"
#include "TraceCapture.h"

using namespace nalto;
using namespace linktest;

namespace {

class SerialLinkTest : public ::testing::Test {
 protected:
  // With link set, the server also gets a fixed path name in a directory of its own. Tests that
  // replace the terminal need it: the slave path changes, while the device goes on using the path
  // it was given.
  void Serve(SimWireOptions options = {}, bool link = false) {
    FirmwareSimConfig cfg;
    cfg.profile = FirmwareSimConfig::Profile::Network;
    sim = std::make_unique<FirmwareSim>(cfg);
    server = std::make_unique<SimPtyServer>(*sim, options);
    std::string linkPath;
    if (link) {
      // The fixture's address is part of the name, so two fixtures alive at the same time never
      // share a directory.
      dir = std::filesystem::temp_directory_path() /
            ("nalto-serial-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
      std::filesystem::create_directories(dir);
      linkPath = (dir / "instrument").string();
    }
    path = server->Start(linkPath);
    ASSERT_FALSE(path.empty());
  }
  std::unique_ptr<ColdFtirBtIf> OpenDevice(const SerialTimings& t) {
    auto d = std::make_unique<ColdFtirBtIf>(t);
    d->SetDevicePath(path);
    EXPECT_EQ(d->Open(), 0);
    return d;
  }
  // Also called by a test between its rounds, so it has to bear a second run. Resetting the server
  // makes the null check hold then, and remove_all accepts a directory that is already gone.
  void TearDown() override {
    if (server) server->Stop();
    server.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  SerialTimings timings = SerialTimings{}.Scaled(50);
  std::unique_ptr<FirmwareSim> sim;
  std::unique_ptr<SimPtyServer> server;
  std::string path;
  std::filesystem::path dir;
};

TEST(SerialPortRulesTest, PortNumbersAndLineSettings) {
  EXPECT_EQ(SerialPortPath(0), "/dev/rfcomm0");
  EXPECT_EQ(SerialPortPath(12), "/dev/rfcomm12");
  ColdFtirBtIf dev;
  const std::uint32_t port = 9;
  dev.SetDeviceParam(&port);
  EXPECT_EQ(dev.DevicePath(), "/dev/rfcomm9");
  dev.SetDeviceParam("/dev/ttyUSB0");
  EXPECT_EQ(dev.DevicePath(), "/dev/ttyUSB0");
  // The parameter is either a pointer to a port number or a text, told apart by content. On a
  // little-endian machine 47 is stored as 2F 00 00 00: it starts like a path, but a zero follows
  // at once, where "/dev" goes on with a letter.
  const std::uint32_t port47 = 47;  // first byte '/', but no text behind it
  dev.SetDeviceParam(&port47);
  EXPECT_EQ(dev.DevicePath(), "/dev/rfcomm47");
  for (int baud : {9600, 19200, 38400, 57600, 115200}) EXPECT_TRUE(SerialPort::BaudSupported(baud)) << baud;
  EXPECT_FALSE(SerialPort::BaudSupported(230400));
}

TEST_F(SerialLinkTest, OpenRefusalsAndExclusiveUse) {
  Serve();
  TraceCapture trace;
  BtCom com(timings);
  // The path is good here, so only the baud rate can be the reason; in the next call it is the
  // other way round.
  EXPECT_FALSE(com.OpenPort(path, 230400));
  EXPECT_TRUE(trace.Has("OpenPort() called with invalid parameters\n"));
  EXPECT_FALSE(com.OpenPort("/nonexistent/tty", 115200));
  EXPECT_TRUE(trace.Has("OpenPort: CreateFile() failed\n"));
  ASSERT_TRUE(com.OpenPort(path, 115200));
  EXPECT_EQ(com.GetConnState(), BtCom::CONN_GOOD);
  // The refused second open must not disturb the first: the object still holds the line until
  // ClosePort.
  EXPECT_FALSE(com.OpenPort(path, 115200));
  EXPECT_TRUE(trace.Has("OpenPort() called while already open\n"));
  // Closing releases the line: it opens again at once.
  com.ClosePort();
  EXPECT_EQ(com.GetConnState(), BtCom::CONN_NONE);
  ASSERT_TRUE(com.OpenPort(path, 115200));
  com.ClosePort();
}

TEST_F(SerialLinkTest, CommandTravelsAsOneFrameAndHeartbeatIsEchoed) {
  SimWireOptions o;
  o.captureLimit = 16;
  Serve(o);
  auto dev = OpenDevice(timings);
  Bytes reply;
  ASSERT_EQ(Exchange(*dev, Command(0x01), 16, &reply), 0);
  EXPECT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[2], 0x40);
  const auto frames = server->Core().Frames();
  ASSERT_GE(frames.size(), 1u);
  // Frame 0 is taken without looking for its type, so the command has to be the first thing on the
  // line. Its 32 bytes are a 16-byte header and the 16-byte command.
  EXPECT_EQ(frames[0].size(), 32u);
  EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 16),
            (Bytes{0xB7, 1, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Quiet line: heartbeats go out and come back.
  ASSERT_TRUE(WaitUntil([&] { return server->Core().HeartbeatsAnswered() >= 2; }));
}

TEST_F(SerialLinkTest, LongRepliesAndOversizePieces) {
  Serve();
  auto dev = OpenDevice(timings);
  Bytes reply;
  // A 48-byte reply does not fit 16: it is read off the line and dropped.
  EXPECT_EQ(Exchange(*dev, Command(0xB2, 48), 16, &reply), -1);
  ASSERT_EQ(Exchange(*dev, Command(0xB2, 48), 65552, &reply, true), 0);
  EXPECT_EQ(reply.size(), 48u);
  EXPECT_EQ(reply[0], 0xB2);
  // A buffer larger than the message does not make the read wait for more: 16 bytes for 508 asked
  // is a complete reply.
  ASSERT_EQ(Exchange(*dev, Command(0x01), 508, &reply), 0);
  EXPECT_EQ(reply.size(), 16u);
}

TEST_F(SerialLinkTest, PeerDyingMidFrameFailsTheReadInTime) {
  Serve();
  SerialTimings t = timings;
  // Raised to 200 ms so that the time-out is long enough to measure against the lower bound below.
  t.readBase = std::chrono::milliseconds(200);
  auto dev = OpenDevice(t);
  TraceCapture trace;
  server->Core().CutNextFrame(20);  // header and 4 of the 16 reply bytes
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(*dev, Command(0x01), 16, nullptr), -1);
  const auto took = MsSince(start);
  // The read must wait out its time for the 12 missing bytes and not give up early; 5 ms allow for
  // clock rounding.
  EXPECT_GE(took, t.readBase.count() - 5);
  EXPECT_LT(took, 5000);
  EXPECT_TRUE(trace.Has("Error: ReadFile() failed for header\n"));
  Bytes reply;
  // The 4 bytes of the broken reply must not be left over for this exchange, or its header would
  // be out of step.
  ASSERT_EQ(Exchange(*dev, Command(0x01), 16, &reply), 0);
  EXPECT_EQ(reply[2], 0x40);
}

TEST_F(SerialLinkTest, ReceiveLockTimeOutFails) {
  Serve();
  auto t = timings;
  // Keeps the loss rule away. It would otherwise end the first thread's wait and free the receive
  // lock that this test needs held.
  t.statusStart = std::chrono::milliseconds(60000);
  BtCom com(t);
  ASSERT_TRUE(com.OpenPort(path, 115200));
  server->Silence(std::chrono::milliseconds(100000));
  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    std::uint8_t b[16];
    std::uint32_t n = sizeof b;
    com.GetMsg(b, &n, nullptr, nullptr);  // waits: nothing comes
    firstDone = true;
  });
  // Time for the first thread to enter GetMsg and take the receive lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::uint8_t b[16];
  std::uint32_t n = sizeof b;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(com.GetMsg(b, &n, nullptr, nullptr), -1);
  EXPECT_GE(MsSince(start), t.receiveLockWait.count() - 5);
  EXPECT_EQ(n, 0u);
  // The first call is still waiting, so the second one failed on the lock and not because the link
  // went down.
  EXPECT_FALSE(firstDone.load());
  // Has to come before the join: with the line silent, nothing else would end the first wait soon.
  com.ClosePort();  // ends the first wait
  first.join();
}

TEST_F(SerialLinkTest, FaultsAreNoticedAndTheLineComesBack) {
  enum Fault { MasterClosed, Silent };
  for (Fault f : {MasterClosed, Silent}) {
    SCOPED_TRACE(f);
    Serve({}, true);
    auto dev = OpenDevice(timings);
    Bytes reply;
    ASSERT_EQ(Exchange(*dev, Command(0x01), 16, &reply), 0);
    const std::string firstSlave = server->SlavePath();
    if (f == MasterClosed) server->DropLink(std::chrono::milliseconds(300));
    if (f == Silent) server->Silence(std::chrono::milliseconds(1500));
    // Waiting for the loss first keeps the next wait from passing on the old good state.
    ASSERT_TRUE(WaitUntil([&] { return dev->GetConnState() == CONN_LOST; }));
    ASSERT_TRUE(WaitUntil([&] { return dev->GetConnState() == CONN_GOOD; }));
    if (f == MasterClosed) {
      // The dropped line comes back as a different terminal, so the device must have opened its
      // path anew and not kept the old descriptor.
      EXPECT_NE(server->SlavePath(), firstSlave);
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return dev->GetConnState() == CONN_GOOD && Exchange(*dev, Command(0x01), 16, &reply) == 0; }));
    EXPECT_EQ(reply[2], 0x40);
    // The device is closed before TearDown takes away the server and the directory its path lies
    // in.
    dev.reset();
    TearDown();
  }
}

TEST_F(SerialLinkTest, ForceDisconnectWhileLostLeavesTheLineRecovering) {
  Serve({}, true);
  BtCom com(timings);
  ASSERT_TRUE(com.OpenPort(path, 115200));
  server->DropLink(std::chrono::milliseconds(500));
  // Both conditions are needed, since the state can turn to lost before the port itself is closed.
  // The forced disconnect is meant to meet a port with nothing left to close.
  ASSERT_TRUE(WaitUntil(
      [&] { return com.GetConnState() == BtCom::CONN_LOST && com.GetPortState() == BtCom::PORT_CLOSED; }));
  EXPECT_EQ(com.ForceDisconnect(false), 0);
  EXPECT_EQ(com.GetPortState(), BtCom::PORT_CLOSED);
  ASSERT_TRUE(WaitUntil([&] { return com.GetConnState() == BtCom::CONN_GOOD; }));
}

TEST_F(SerialLinkTest, CloseWakesABlockedExchangeAtOnce) {
  Serve();
  auto dev = OpenDevice(SerialTimings{});  // unscaled: only Close can end the wait
  server->Silence(std::chrono::milliseconds(100000));
  std::atomic<int> result{1};
  std::thread caller([&] { result = Exchange(*dev, Command(0x01), 16, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  dev->Close();
  caller.join();
  // The unscaled time limits are far longer than this, so a quick end shows that Close woke the
  // reader.
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_NE(result.load(), 0);
}

}  // namespace
