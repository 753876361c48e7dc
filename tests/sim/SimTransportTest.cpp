// The in-process transport over the firmware simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "FirmwareSim.h"
#include "SimTransport.h"

namespace nalto {
namespace {

using namespace std::chrono_literals;

const std::uint8_t kHeartbeat[16] = {0x10};

TEST(SimTransportTest, ClosedTransportRefusesEverything) {
  FirmwareSim sim;
  SimTransport t(sim, 2, 100ms);
  std::uint8_t buf[64];
  std::uint32_t n = 99;
  EXPECT_FALSE(t.IsOpen());
  EXPECT_EQ(t.GetConnState(), CONN_NONE);
  EXPECT_EQ(t.Write(kHeartbeat, 16, &n), -1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(t.Read(buf, sizeof buf, &n), -1);
  EXPECT_EQ(t.ReadAll(buf, sizeof buf, &n), -1);
  EXPECT_EQ(sim.CommandCount(0x10), 0u);
  EXPECT_EQ(t.GetCommType(), 2);
}

TEST(SimTransportTest, ExchangesWholeMessages) {
  auto sim = std::make_shared<FirmwareSim>();
  SimTransport t(sim, 1, 100ms);
  ASSERT_EQ(t.Open(), 0);
  EXPECT_EQ(t.GetConnState(), CONN_GOOD);
  // Head and data of a two-piece write arrive as one message.
  const std::uint8_t head[16] = {0x01, 0, 0, 0, 0x01, 0x2A};
  ASSERT_EQ(t.Write(head, 8, head + 8, 8), 0);
  EXPECT_EQ(sim->LastMessage(0x01), std::vector<std::uint8_t>(head, head + 16));
  std::uint8_t buf[64];
  std::uint32_t n = 0;
  ASSERT_EQ(t.Read(buf, 16, &n), 0);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(buf[2], 0x40);
  // A reply larger than a bounded read is an error.
  sim->PadNextReply(4);
  ASSERT_EQ(t.Write(kHeartbeat, 16, &n), 0);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(t.Read(buf, 16, &n), -1);
  // A read-all too small for the message leaves it for the next read.
  sim->PadNextReply(4);
  ASSERT_EQ(t.Write(kHeartbeat, 16, &n), 0);
  EXPECT_EQ(t.ReadAll(buf, 16, &n), -1);
  ASSERT_EQ(t.ReadAll(buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 20u);
  // No reply in time.
  sim->SilenceReplies(1);
  ASSERT_EQ(t.Write(kHeartbeat, 16, &n), 0);
  EXPECT_EQ(t.Read(buf, sizeof buf, &n), -1);
  std::uint32_t w = 0, r = 0, f = 0;
  t.GetCommStats(&w, &r, &f);
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(r, 2u);
  EXPECT_EQ(f, 3u);
}

TEST(SimTransportTest, FollowsTheSimulatorsLink) {
  for (bool autoReconnect : {true, false}) {
    FirmwareSim sim;
    SimTransport t(sim, 1, 50ms);
    if (!autoReconnect) t.DisableAutoReconnect();
    ASSERT_EQ(t.Open(), 0);
    sim.DropLink();
    EXPECT_EQ(t.GetConnState(), CONN_LOST);
    std::uint32_t n = 0;
    EXPECT_EQ(t.Write(kHeartbeat, 16, &n), -1);
    EXPECT_TRUE(t.IsOpen());
    sim.RestoreLink();
    EXPECT_EQ(t.GetConnState(), autoReconnect ? CONN_GOOD : CONN_LOST);
    // Opening again takes the link back in any case.
    t.Close();
    EXPECT_EQ(t.GetConnState(), CONN_NONE);
    ASSERT_EQ(t.Open(), 0);
    EXPECT_EQ(t.GetConnState(), CONN_GOOD);
    sim.DropLink();
    t.Close();
    EXPECT_EQ(t.Open(), -1) << "no link to open";
    EXPECT_FALSE(t.IsOpen());
  }
}

TEST(SimTransportTest, ForceDisconnectCloses) {
  FirmwareSim sim;
  SimTransport t(sim);
  ASSERT_EQ(t.Open(), 0);
  t.ForceDisconnect(true);
  EXPECT_FALSE(t.IsOpen());
  EXPECT_EQ(t.GetConnState(), CONN_NONE);
  EXPECT_TRUE(sim.LinkUp());
}

}  // namespace
}  // namespace nalto
