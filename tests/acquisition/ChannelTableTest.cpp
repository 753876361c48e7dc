#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "ChannelTable.h"
#include "ColdChannelFactory.h"
#include "DataCollector.h"

using namespace nalto;

namespace {

// Every channel the system connects over has one row; the in-host
// collectors are made by their rows and report the row's channel.
TEST(ChannelTableTest, EachKnownChannelHasOneRow) {
  std::set<std::int32_t> seen;
  for (const ChannelEntry& e : Channels()) {
    EXPECT_TRUE(seen.insert(e.channel).second) << "channel " << e.channel << " twice";
    ASSERT_NE(e.create, nullptr);
    ASSERT_NE(e.name, nullptr);
    EXPECT_EQ(FindChannel(e.channel), &e);
  }
  EXPECT_EQ(seen, (std::set<std::int32_t>{CommType_USB, CommType_Network, CommType_Serial, CommType_Emulator,
                                          CommType_FilePlayback, CommType_WinUSB}));
  for (std::int32_t unknown : {0, 4, 130, 7, -1}) EXPECT_EQ(FindChannel(unknown), nullptr) << unknown;
  for (CommType local : {CommType_Emulator, CommType_FilePlayback}) {
    const ChannelEntry* e = FindChannel(local);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->remote);
    std::unique_ptr<DataCollector> c(e->create(local, nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetCommType(), local);
  }
}

// The instrument channels make no collector while the build has no
// transport for them (the data manager then reports -3).
TEST(ChannelTableTest, InstrumentChannelWithoutTransportMakesNoCollector) {
  ColdChannelFactory::Reset();
  ColdChannelFactory::SetTransportMaker([](std::int32_t, const void*) { return nullptr; });
  for (CommType remote : {CommType_USB, CommType_Network, CommType_Serial, CommType_WinUSB}) {
    const ChannelEntry* e = FindChannel(remote);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->remote);
    EXPECT_EQ(e->create(remote, nullptr), nullptr) << remote;
  }
  ColdChannelFactory::Reset();
}

}  // namespace
