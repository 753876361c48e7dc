/*
 * Checks the instrument list that mKeplo builds over simulated USB backends, and the parser for a
 * name reply. The list tests make a rig, put its backends in place for the scope, attach simulated
 * instruments and then ask for the list. The caller owns a returned block: it is copied into
 * records, freed once and then checked. An mKeplo object keeps its own count, which follows the
 * rig only after a refresh.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "ColdFtirDevice.h"
#include <nalto/InstrumentRecords.h>
#include <nalto/KeyIds.h>
#include "SimFirmwareRig.h"
#include "UsbDeviceLister.h"
#include <nalto/mKeplo.h>

using namespace nalto;

namespace {

// Copying lets the caller free the block before its checks. With a count of 0 the copy is skipped,
// so a null block is accepted; a negative count must not be passed.
std::vector<ConnectedDeviceRec> Records(int count, void* block) {
  std::vector<ConnectedDeviceRec> out(static_cast<std::size_t>(count));
  if (count) std::memcpy(out.data(), block, sizeof(ConnectedDeviceRec) * out.size());
  return out;
}

}  // namespace

TEST(UsbDeviceList, ZeroOneAndTwoInstrumentsWithTheirNames) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  // Both start at values the call must replace, so the checks show that it writes them even when
  // it returns false.
  int count = -1;
  void* block = reinterpret_cast<void*>(1);
  EXPECT_FALSE(mKeplo::GetConnectedDevices(&count, &block));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(block, nullptr);

  auto a = AttachGeneric(rig, "usb:1-1");
  a.firmware->SetTextValue(SYSKEY_DISPLAY_NAME, "Bench Unit A");
  ASSERT_TRUE(mKeplo::GetConnectedDevices(&count, &block));
  ASSERT_EQ(count, 1);
  auto recs = Records(count, block);
  mKeplo::FreeDeviceList(block);
  EXPECT_EQ(recs[0].Type, 201);
  EXPECT_STREQ(recs[0].Path, "usb:1-1");
  EXPECT_STREQ(recs[0].DisplayName, "Bench Unit A");

  // A legacy-driver instrument without a name; the probe ends its session.
  auto b = AttachControl(rig, 0);
  b.firmware->SetTextValue(SYSKEY_DISPLAY_NAME, "");
  ASSERT_TRUE(mKeplo::GetConnectedDevices(&count, &block));
  ASSERT_EQ(count, 2);
  recs = Records(count, block);
  mKeplo::FreeDeviceList(block);
  // The instrument attached last comes first here, so A has moved to index 1.
  EXPECT_EQ(recs[0].Type, 1);
  EXPECT_EQ(std::string(recs[0].Path), rig.ControlName(0));
  EXPECT_STREQ(recs[0].DisplayName, "Unknown");
  EXPECT_EQ(b.firmware->CommandCount(0x02), 1u);
  EXPECT_EQ(a.firmware->CommandCount(0x02), 0u);
  EXPECT_STREQ(recs[1].DisplayName, "Bench Unit A");
}

TEST(UsbDeviceList, SilentInstrumentIsDroppedOpenOneKeepsItsName) {
  UsbTestRig rig;
  // Set to 200 ms so that the probe of the silent instrument gives up quickly.
  rig.Backends().timings.pipeTimeout = 200;
  ScopedUsbBackends use(rig.Shared());
  auto a = AttachGeneric(rig, "usb:1-1");
  a.firmware->SetTextValue(SYSKEY_DISPLAY_NAME, "Unit A");
  auto quiet = AttachGeneric(rig, "usb:1-2");
  quiet.firmware->SilenceReplies(1000);
  int count = 0;
  void* block = nullptr;
  ASSERT_TRUE(mKeplo::GetConnectedDevices(&count, &block));
  ASSERT_EQ(count, 1);
  // The temporary vector lives until the comparison is done, so the block can be freed afterwards.
  EXPECT_STREQ(Records(count, block)[0].Path, "usb:1-1");
  mKeplo::FreeDeviceList(block);

  // The application has A open: it stays in the list, with its name.
  ColdFtirDevice open(201);
  open.SetDeviceParam("usb:1-1");
  ASSERT_EQ(open.Open(), 0);
  ASSERT_TRUE(mKeplo::GetConnectedDevices(&count, &block));
  ASSERT_EQ(count, 1);
  auto recs = Records(count, block);
  mKeplo::FreeDeviceList(block);
  EXPECT_STREQ(recs[0].Path, "usb:1-1");
  EXPECT_STREQ(recs[0].DisplayName, "Unit A");
}

TEST(UsbDeviceList, CountFollowsTheAttachedInstrumentsAfterARefresh) {
  UsbTestRig rig;
  ScopedUsbBackends use(rig.Shared());
  mKeplo k;
  // This first call fixes the count at 0; the two instruments attached next do not change it.
  EXPECT_EQ(k.GetNumConnectedDevices(), 0);
  auto a = AttachGeneric(rig, "usb:1-1");
  auto b = AttachBulk(rig, "bulk0");
  EXPECT_EQ(k.GetNumConnectedDevices(), 0) << "counted once until refreshed";
  EXPECT_EQ(k.RefreshDevices(), 0);
  EXPECT_EQ(k.GetNumConnectedDevices(), 2);
}

TEST(UsbDeviceList, NameInAReplyIsBounded) {
  // The unlisted bytes are zero. The text starts at offset 16, leaving 48 - 16 = 32 bytes for the
  // name, however large the stated length is.
  std::uint8_t reply[48] = {0xB2, 0, 0x40};
  reply[9] = 32;
  std::memset(reply + 16, 'N', 32);  // no terminator within the reply
  EXPECT_EQ(UsbDeviceLister::NameFromReply(reply, sizeof reply), std::string(32, 'N'));
  reply[8] = 0xFF;  // a length beyond the reply
  EXPECT_EQ(UsbDeviceLister::NameFromReply(reply, sizeof reply).size(), 32u);
  // With another value in byte 2 the reply gives no name, although its text is intact.
  reply[2] = 0x41;
  EXPECT_EQ(UsbDeviceLister::NameFromReply(reply, sizeof reply), "");
  // The length of 4 counts the terminator, which is left out of the name.
  std::uint8_t ok[48] = {0xB2, 0, 0x40, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 'A', 'b', 'c', 0};
  EXPECT_EQ(UsbDeviceLister::NameFromReply(ok, sizeof ok), "Abc");
  // Ten bytes end before the text at offset 16, so the result is empty.
  EXPECT_EQ(UsbDeviceLister::NameFromReply(ok, 10), "");
}
