/*
 * Runs the network link against a simulated instrument behind a local TCP server and checks frames
 * on the wire, heartbeats, loss detection and reconnection. The fixture's Serve builds a new
 * simulator and server; OpenDevice then opens a device on that server's port, so Serve has to come
 * first. Some tests go through the device object, others use NetIf directly to send, lock or force
 * a disconnect themselves. The timings are scaled down so that the loss rules act within test
 * time, and a test stretches single values to keep one rule out of its way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "ColdFtirNetIf.h"
#include "FirmwareSim.h"
#include "LinkTestSupport.h"
#include "NetAddress.h"
#include "NetCom.h"
#include "NetFrame.h"
#include <nalto/NetIf.h>
#include "SimTcpServer.h"
#include "TestWait.h"
#include "TraceCapture.h"

using namespace nalto;
using namespace linktest;

namespace {

class NetLinkTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here returns from Serve only; the calling test carries on with the failure
  // recorded. A repeated call replaces the simulator before the old server object goes, so a test
  // that serves in a loop stops the server at the end of each round.
  void Serve(SimWireOptions options = {}) {
    FirmwareSimConfig cfg;
    cfg.profile = FirmwareSimConfig::Profile::Network;
    sim = std::make_unique<FirmwareSim>(cfg);
    server = std::make_unique<SimTcpServer>(*sim, options);
    ASSERT_GT(server->Start(0), 0);
  }
  std::u16string Address() const { return Utf8ToUtf16("127.0.0.1:" + std::to_string(server->Port())); }
  // Checks Open with EXPECT because ASSERT needs a function returning void. A device that failed
  // to open is therefore still handed to the test.
  std::unique_ptr<ColdFtirNetIf> OpenDevice(const NetTimings& t) {
    auto d = std::make_unique<ColdFtirNetIf>(t);
    const std::u16string a = Address();
    d->SetDeviceParam(a.c_str());
    EXPECT_EQ(d->Open(), 0);
    return d;
  }
  void TearDown() override {
    if (server) server->Stop();
  }

  // 1/50 of the link's own clock rules.
  NetTimings timings = NetTimings{}.Scaled(50);
  // Declared before the server, which is built on this object: members are destroyed in reverse
  // order, so the server goes first.
  std::unique_ptr<FirmwareSim> sim;
  std::unique_ptr<SimTcpServer> server;
};

// A missing port gives 10001. Text with several colons and no brackets, such as fe80::2, is all
// host, so an IPv6 address needs brackets to carry a port. Ports outside 1 to 65535, trailing
// characters after the number, an unclosed bracket and an empty host are refused.
TEST(NetAddressTest, HostPortForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"instrument.local", true, "instrument.local", 10001},
      {"192.168.1.20:4000", true, "192.168.1.20", 4000},
      {"[::1]:10555", true, "::1", 10555},
      {"[fe80::1%eth0]", true, "fe80::1%eth0", 10001},
      {"fe80::2", true, "fe80::2", 10001},
      {"host:0", false, "", 0},
      {"host:70000", false, "", 0},
      {"host:12x", false, "", 0},
      {"[::1", false, "", 0},
      {":4000", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(SplitHostPort(c.text, kNetDefaultPort, &host, &port), c.ok) << c.text;
    // For refused text only the return value counts; what is left in host and port is not part of
    // the rule.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(NetAddressTest, Utf16TargetTextBecomesUtf8) {
  // The pair 0xD83D 0xDE00 joins to U+1F600, four bytes in UTF-8. The lone 0xDC00 has no partner
  // and must come out as the replacement character U+FFFD, bytes EF BF BD.
  const char16_t text[] = {u'h', 0x00FC, u'b', 0xD83D, 0xDE00, u':', u'1', 0xDC00, 0};
  // The literal is split before the b because a hex escape takes every hex digit that follows it:
  // \xBCb would be read as one number.
  EXPECT_EQ(Utf16ToUtf8(text),
            "h\xC3\xBC"
            "b\xF0\x9F\x98\x80:1\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(nullptr), "");
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("[::1]:10001").c_str()), "[::1]:10001");
}

TEST_F(NetLinkTest, CommandTravelsAsOneFrameAndHeartbeatIsEchoed) {
  SimWireOptions o;
  o.captureLimit = 8;
  Serve(o);
  auto dev = OpenDevice(timings);
  Bytes reply;
  ASSERT_EQ(Exchange(*dev, Command(0x01), 16, &reply), 0);
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[2], 0x40);

  const auto frames = server->Core().Frames();
  ASSERT_GE(frames.size(), 2u);
  // The connect's heartbeat comes from the heartbeat thread and the command
  // from this one: either may reach the wire first. Each is found by its
  // frame type (header byte 1: 0 heartbeat, 1 data).
  const auto byType = [&](std::uint8_t type) {
    for (const auto& f : frames) {
      // Returns the first frame of the type. If there is none the result is empty, so the size
      // assertions below stop the test before a byte is read out of range.
      if (f.size() >= 2 && f[1] == type) return Bytes(f.begin(), f.end());
    }
    return Bytes{};
  };
  // The connect's heartbeat: type 0, extra 3, marker, 16, counter 0.
  const Bytes hb = byType(0);
  ASSERT_EQ(hb.size(), 32u);
  // Bytes 4 to 7 hold the payload length with the high byte first, which puts 16 in byte 7; the 3
  // sits in byte 15 in the same way.
  EXPECT_EQ(Bytes(hb.begin(), hb.begin() + 16), (Bytes{0xB7, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(GetBe32(hb.data() + 16), NetHeartbeat::kMarker);
  EXPECT_EQ(GetBe32(hb.data() + 20), 16u);
  EXPECT_EQ(GetBe32(hb.data() + 24), 0u);
  // The 16-byte command: 32 bytes, header with lengths 16 and 0.
  const Bytes cmd = byType(1);
  ASSERT_EQ(cmd.size(), 32u);
  EXPECT_EQ(Bytes(cmd.begin(), cmd.begin() + 16),
            (Bytes{0xB7, 1, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(cmd.begin() + 16, cmd.end()), Command(0x01));
  EXPECT_GE(server->Core().HeartbeatsAnswered(), 1u);
}

TEST_F(NetLinkTest, TrafficStandsInForHeartbeatsButTheCounterRuns) {
  Serve();
  NetTimings t = timings;
  t.statusStart = std::chrono::milliseconds(60000);  // no loss rule in this test
  NetIf link(t);
  ASSERT_EQ(link.Connect("127.0.0.1", server->Port()), 0);
  // Quiet: heartbeats go out and come back.
  ASSERT_TRUE(WaitUntil([&] { return server->Core().HeartbeatsAnswered() >= 3; }));
  // Busy (an exchange every 20 ms, well inside the traffic window): no
  // heartbeat frame, yet the counter goes on.
  const std::uint32_t before = server->Core().HeartbeatsAnswered();
  Bytes cmd = Command(0x68);
  std::uint8_t buf[64];
  std::uint32_t first = 0;
  const auto start = std::chrono::steady_clock::now();
  int exchanges = 0;
  while (MsSince(start) < 600) {
    // The lock is held over send and receive together, so the pair forms one exchange on the link.
    // The length passed to ReceiveMessage starts as the size of the buffer.
    link.Lock();
    ASSERT_EQ(link.SendMessageA(cmd.data(), 16), 0);
    std::uint32_t len = sizeof buf;
    ASSERT_EQ(link.ReceiveMessage(buf, &len), 0);
    link.Unlock();
    ++exchanges;
    // A second reading after three exchanges, when the traffic is established. If the count was 3
    // before and 4 here, the check after the loop allows 5 at the end: heartbeats sent throughout
    // the 600 ms would pass that limit.
    if (exchanges == 3) first = server->Core().HeartbeatsAnswered();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One heartbeat may have been under way when the traffic began.
  EXPECT_LE(server->Core().HeartbeatsAnswered(), std::max(before, first) + 1);
  NetIf::XferState s;
  std::uint32_t count = 0, size = 0;
  link.GetXferStatus(&s, &count, &size);
  EXPECT_EQ(s, NetIf::XFER_SENDING);
  EXPECT_GT(count, 0u);
}

TEST_F(NetLinkTest, HeartbeatFailureTexts) {
  Serve();
  // Capture starts before Connect so that the text of the first heartbeat cannot be missed.
  TraceCapture trace;
  NetTimings t = timings;
  NetIf link(t);
  ASSERT_EQ(link.Connect("127.0.0.1", server->Port()), 0);
  // One good heartbeat has to be seen first; the failure text further down then belongs to the
  // silence and not to a link that never worked.
  ASSERT_TRUE(WaitUntil([&] { return trace.Has("  Heartbeat Ok (0)\n"); }));
  // A silent peer: the heartbeat's reply never comes; the quiet rule ends
  // the wait.
  server->Silence(std::chrono::milliseconds(100000));
  ASSERT_TRUE(WaitUntil([&] { return trace.Has("Error: Heartbeat GetMsg() call failed\n"); }));
  // This text is checked without waiting: the loss is what ends the heartbeat's wait, so it must
  // already be in the trace when the failure text appears.
  EXPECT_TRUE(trace.Has("* StatusThread(): Detected loss of connection ("));
}

TEST_F(NetLinkTest, OversizePieceIsDrainedAndTheStreamStaysInStep) {
  Serve();
  auto dev = OpenDevice(timings);
  TraceCapture trace;
  Bytes reply;
  // The value reply is 48 bytes: too long for 16, taken off the stream whole.
  EXPECT_EQ(Exchange(*dev, Command(0xB2, 48), 16, &reply), -1);
  EXPECT_TRUE(trace.Has("Error: NetCom HdrLen overrun\n"));
  // The next exchanges read their own replies.
  ASSERT_EQ(Exchange(*dev, Command(0xB2, 48), 65552, &reply, true), 0);
  EXPECT_EQ(reply.size(), 48u);
  EXPECT_EQ(reply[0], 0xB2);
  // Had only 16 of the 48 reply bytes been taken off the stream earlier, the other 32 would be
  // read as the next header and this exchange would fail.
  ASSERT_EQ(Exchange(*dev, Command(0x01), 16, &reply), 0);
  EXPECT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[2], 0x40);
  // A shorter message than asked for is a whole message.
  ASSERT_EQ(Exchange(*dev, Command(0x01), 508, &reply), 0);
  EXPECT_EQ(reply.size(), 16u);
  EXPECT_EQ(dev->GetConnState(), CONN_GOOD);
}

TEST_F(NetLinkTest, OversizeFrameFromHostIsRefusedAndTheLinkRecovers) {
  SimWireOptions o;
  // The server takes at most 1024 bytes in a piece, so the 2000-byte command below is over the
  // limit while the 16-byte one fits.
  o.maxPiece = 1024;
  Serve(o);
  auto dev = OpenDevice(timings);
  Bytes big = Command(0xB4, 2000);
  EXPECT_NE(Exchange(*dev, big, 16, nullptr), 0);
  EXPECT_EQ(server->Core().FramesRefused(), 1u);
  // The loss must be seen before waiting for the good state. Otherwise the second wait could pass
  // at once on the state left from before the refusal.
  ASSERT_TRUE(WaitUntil([&] { return dev->GetConnState() == CONN_LOST; }));
  ASSERT_TRUE(WaitUntil([&] { return dev->GetConnState() == CONN_GOOD; }));
  Bytes reply;
  EXPECT_EQ(Exchange(*dev, Command(0x01), 16, &reply), 0);
  // Two sessions are the first connection and exactly one reconnect.
  EXPECT_EQ(server->Core().Sessions(), 2u);
}

TEST_F(NetLinkTest, SendErrorReachesTheCaller) {
  Serve();
  NetTimings t = timings;
  t.statusStart = std::chrono::milliseconds(60000);  // the link stays "good"
  // With heartbeats and the loss rule both put off for a minute, the caller's own send is what
  // meets the broken connection.
  t.heartbeatPeriod = std::chrono::milliseconds(60000);
  NetIf link(t);
  ASSERT_EQ(link.Connect("127.0.0.1", server->Port()), 0);
  server->ResetConnection();
  Bytes cmd = Command(0x01);
  int r = 0;
  // A send can still succeed just after the reset, because TCP accepts data locally before the
  // error is known. The send is therefore repeated until it fails.
  ASSERT_TRUE(WaitUntil(
      [&] {
        r = link.SendMessageA(cmd.data(), 16);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return r != 0;
      },
      5000));
  EXPECT_EQ(r, -1);
  // The error came back through the return value alone; the state has not changed, since the loss
  // rule has not started yet.
  EXPECT_EQ(link.GetConnState(), NetCom::CONN_GOOD);
}

// Every fault ends in a loss the link notices, and the link comes back once
// the simulator is there again.
TEST_F(NetLinkTest, FaultsAreNoticedAndTheLinkReconnects) {
  enum Fault { Kill, Reset, Silent };
  for (Fault f : {Kill, Reset, Silent}) {
    SCOPED_TRACE(f);
    // Each round gets its own simulator, server and device, so no fault carries over into the next
    // round.
    Serve();
    auto dev = OpenDevice(timings);
    Bytes reply;
    ASSERT_EQ(Exchange(*dev, Command(0x01), 16, &reply), 0);
    const auto lostAt = std::chrono::steady_clock::now();
    if (f == Kill) server->Stop();
    if (f == Reset) server->ResetConnection();
    // The silence has to last longer than the scaled quietLoss, or replies would resume before the
    // link is declared lost.
    if (f == Silent) server->Silence(std::chrono::milliseconds(2000));
    ASSERT_TRUE(WaitUntil([&] { return dev->GetConnState() == CONN_LOST; }));
    if (f == Silent) {
      // The quiet time counts from the last data received, slightly before lostAt was taken, hence
      // the 50 ms allowance.
      EXPECT_GE(MsSince(lostAt), timings.quietLoss.count() - 50);
    }
    if (f == Kill) {
      ASSERT_GT(server->Start(0), 0);
    }
    // After the silent fault the connection can be good again while the peer is still mute. The
    // next wait therefore asks for a completed exchange and retries when one fails.
    ASSERT_TRUE(WaitUntil([&] { return dev->GetConnState() == CONN_GOOD; }));
    EXPECT_TRUE(dev->IsOpen());
    // Wait for the silence to end, then exchange again.
    ASSERT_TRUE(WaitUntil(
        [&] { return dev->GetConnState() == CONN_GOOD && Exchange(*dev, Command(0x01), 16, &reply) == 0; }));
    EXPECT_EQ(reply[2], 0x40);
    // The device goes before the server stops, so it does not see the stop as another loss and
    // start reconnecting.
    dev.reset();
    server->Stop();
  }
}

TEST_F(NetLinkTest, LongOutageIsNotDeclaredLostAgainAfterReconnect) {
  Serve();
  TraceCapture trace;
  NetIf link(timings);
  ASSERT_EQ(link.Connect("127.0.0.1", server->Port()), 0);
  server->Stop();
  ASSERT_TRUE(WaitUntil([&] { return link.GetConnState() == NetCom::CONN_LOST; }));
  // The outage is made twice as long as the quiet limit. If reconnecting did not restart the quiet
  // clock, the time since the last data would already be over the limit and the fresh link would
  // be dropped.
  std::this_thread::sleep_for(timings.quietLoss * 2);
  ASSERT_GT(server->Start(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return link.GetConnState() == NetCom::CONN_GOOD; }));
  const int losses = trace.Count("NetCom::DealWithLossOfConnection()\n");
  // Ten status passes give the loss rule ample chance to act wrongly; the count was taken after
  // the link was good, so even one more loss shows.
  std::this_thread::sleep_for(timings.statusPass * 10);
  EXPECT_EQ(trace.Count("NetCom::DealWithLossOfConnection()\n"), losses);
  EXPECT_EQ(link.GetConnState(), NetCom::CONN_GOOD);
}

TEST_F(NetLinkTest, ForceDisconnectWhileLostLeavesTheLinkRecovering) {
  Serve();
  NetIf link(timings);
  ASSERT_EQ(link.Connect("127.0.0.1", server->Port()), 0);
  server->Stop();
  ASSERT_TRUE(WaitUntil([&] { return link.GetConnState() == NetCom::CONN_LOST; }));
  // There is no connection to end at this point. The call must still return 0 and must leave the
  // running recovery alone, which the wait for the good state proves.
  EXPECT_EQ(link.ForceDisconnect(true), 0);
  ASSERT_GT(server->Start(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return link.GetConnState() == NetCom::CONN_GOOD; }, 5000));
}

TEST_F(NetLinkTest, ForceDisconnectDelaysTheFirstReconnect) {
  Serve();
  NetTimings t = timings;
  // The same 600 ms serves as the lower bound with the delay and as the upper bound without it.
  t.reconnectDelay = std::chrono::milliseconds(600);
  for (bool delay : {false, true}) {
    NetIf link(t);
    ASSERT_EQ(link.Connect("127.0.0.1", server->Port()), 0);
    // Lets the start-up period pass, so that the forced disconnect meets a link whose status rules
    // are already at work.
    std::this_thread::sleep_for(t.statusStart);
    const auto at = std::chrono::steady_clock::now();
    ASSERT_EQ(link.ForceDisconnect(delay), 0);
    EXPECT_EQ(link.GetConnState(), NetCom::CONN_LOST);
    ASSERT_TRUE(WaitUntil([&] { return link.GetConnState() == NetCom::CONN_GOOD; }));
    if (delay) {
      EXPECT_GE(MsSince(at), 600);
    } else {
      EXPECT_LT(MsSince(at), 600);
    }
  }
}

TEST_F(NetLinkTest, CloseWakesABlockedExchangeAtOnce) {
  Serve();
  auto dev = OpenDevice(NetTimings{});  // unscaled: only Close can end the wait
  server->Silence(std::chrono::milliseconds(100000));
  std::atomic<int> result{1};
  std::thread caller([&] { result = Exchange(*dev, Command(0x01), 16, nullptr); });
  // Gives the other thread time to send and to block in its wait before Close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  dev->Close();
  caller.join();
  EXPECT_LT(MsSince(start), 1000);
  // The join above makes this the exchange's real result and not the starting value of 1, which
  // would pass as well.
  EXPECT_NE(result.load(), 0);
  EXPECT_FALSE(dev->IsOpen());
}

TEST_F(NetLinkTest, OpenFailsWithoutAnInstrument) {
  Serve();
  // The port is read while the server runs. After Stop nothing listens there, so connecting is
  // refused.
  const int port = server->Port();
  server->Stop();
  TraceCapture trace;
  ColdFtirNetIf dev(timings);
  EXPECT_EQ(dev.Open(), -1);  // no address
  const std::u16string a = Utf8ToUtf16("127.0.0.1:" + std::to_string(port));
  dev.SetDeviceParam(a.c_str());
  EXPECT_EQ(dev.Open(), -1);
  EXPECT_TRUE(trace.Has("Error: connect() failed\n"));
  // A failed open is not a loss: the state is CONN_NONE and not CONN_LOST.
  EXPECT_EQ(dev.GetConnState(), CONN_NONE);
  std::uint8_t b[16];
  std::uint32_t got = 0;
  EXPECT_EQ(dev.Read(b, 16, &got), -1);
}

}  // namespace
