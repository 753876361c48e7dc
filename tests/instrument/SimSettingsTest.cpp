/*
 * Drives InstrumentSettings through a real FtirImpl and collector down to a FirmwareSim, so a call
 * made at the top can be checked against what the simulated firmware stored or counted. OverSim
 * wires this stack together and takes it down again. Tests prepare the simulator, for instance
 * with values, a failed or shortened reply or a number of pending polls, then call the accessor
 * and compare both ends. The last two tests also run continuous scans, whose callbacks share
 * static atomics with the test body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ColdChannelFactory.h"
#include "CollectorTimings.h"
#include "DataCollector.h"
#include "DataManager.h"
#include <nalto/DataTypes.h>
#include "FirmwareSim.h"
#include "FtirImpl.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/ScanInfo.h>
#include "SimTransport.h"
#include "TestWait.h"
#include "TraceCapture.h"

using namespace nalto;

// The settings and hardware-information accessors over the firmware
// collector and the simulated instrument firmware, at 1/50 of the real
// waits: generic messages, NVMEM, sequenced commands and path requests
// travel the real protocol.
namespace {

using nalto::FirmwareSim;
using nalto::FirmwareSimConfig;
using nalto::InstrumentSettings;
using std::chrono::milliseconds;

// Owns one simulator and one FtirImpl connected to it. The channel factory's settings are static,
// so two of these must not overlap: the destructor of one would reset the transport maker of the
// other. Tests that need several configurations give each its own block.
class OverSim {
 public:
  explicit OverSim(FirmwareSimConfig cfg = {}, CommType channel = CommType_USB)
      : sim(std::make_shared<FirmwareSim>(cfg)) {
    // The maker captures this copy, not the fixture, so the simulator stays alive for as long as
    // the factory holds the maker.
    std::shared_ptr<FirmwareSim> s = sim;
    nalto::ColdChannelFactory::SetTransportMaker([s](std::int32_t comm, const void*) -> nalto::FtirDeviceIf* {
      return new nalto::SimTransport(s, comm, milliseconds(300));
    });
    nalto::ColdChannelFactory::SetTimings(nalto::CollectorTimings::Scaled(50));
    // The maker and timings are set before this object exists and connects, so that the channel it
    // opens is the simulated one.
    impl = std::make_unique<FtirImpl>();
    impl->Settings().SetAsyncTimings({milliseconds(2), milliseconds(200)});
    // The result is kept in a flag because the fatal ASSERT macros cannot be used in a
    // constructor; each test asserts it first.
    connected = impl->Connect(channel, nullptr) == 0;
  }
  ~OverSim() {
    // The implementation goes first, while the factory is still set up. Left to member
    // destruction, it would outlive the reset below.
    impl.reset();
    nalto::ColdChannelFactory::Reset();
  }
  InstrumentSettings& s() { return impl->Settings(); }
  DataCollector* Collector() { return impl->GetDataManager()->GetCollector(0); }

  std::shared_ptr<FirmwareSim> sim;
  std::unique_ptr<FtirImpl> impl;
  bool connected = false;
};

TEST(SimSettingsTest, NvMemAndOemBanks) {
  OverSim o;
  ASSERT_TRUE(o.connected);
  InstrumentSettings& s = o.s();
  const unsigned char value[3] = {1, 2, 3};
  EXPECT_EQ(s.SetNvMemVal(0x1234, value, 3), 0);
  std::vector<std::uint8_t> stored;
  ASSERT_TRUE(o.sim->GetNvMem(0x1234, &stored));
  EXPECT_EQ(stored, std::vector<std::uint8_t>({1, 2, 3}));
  unsigned char back[32] = {};
  // The length goes in as the room in the buffer, 32, and comes back as the bytes stored, 3.
  std::int32_t len = sizeof back;
  EXPECT_EQ(s.GetNvMemVal(0x1234, back, &len), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(back[2], 3);

  // OEM banks: 128 bytes each way.
  std::vector<unsigned char> bank(128);
  // Multiplying by 7 modulo 256 gives 128 different bytes (37 * 7 = 259 becomes 3), so a shifted
  // or repeated byte would show in the comparison.
  for (std::size_t i = 0; i < bank.size(); ++i) bank[i] = static_cast<unsigned char>(i * 7);
  EXPECT_EQ(s.SetOemNvmem(1, bank.data(), 128), 128);
  EXPECT_EQ(o.sim->OemNvmem(1), std::vector<std::uint8_t>(bank.begin(), bank.end()));
  EXPECT_EQ(o.sim->OemNvmem(0), std::vector<std::uint8_t>(128, 0)) << "bank 0 untouched";
  std::vector<unsigned char> read(200, 0xEE);
  EXPECT_EQ(s.GetOemNvmem(1, read.data(), 200), 128);
  EXPECT_TRUE(std::equal(bank.begin(), bank.end(), read.begin()));
  EXPECT_EQ(read[128], 0xEE) << "nothing beyond the 128 bytes";
  // A short reply is not an OEM area.
  o.sim->TruncateNextReply(16 + 100, nalto::SIM_GETOEMNVMEM1);
  std::fill(read.begin(), read.end(), 0xEE);
  EXPECT_EQ(s.GetOemNvmem(1, read.data(), 200), -1);
  // The failure is tied to one command, so it meets the write to bank 0 and not some other message
  // in between.
  o.sim->FailNextReply(nalto::SIM_FAILED, nalto::SIM_SETOEMNVMEM0);
  EXPECT_EQ(s.SetOemNvmem(0, bank.data(), 128), -1);
}

TEST(SimSettingsTest, GainDefaultsFromNvMem) {
  OverSim o;
  ASSERT_TRUE(o.connected);
  TraceCapture trace;
  o.sim->SetNvMem(MKEY_HW_IRGAIN, {55});
  // A gain of -1 asks for the default: the byte stored in NVMEM under the same key, here 55, is
  // read and then written as the hardware value.
  EXPECT_EQ(o.s().SetIrGainVal(-1, true), 0);
  std::int32_t v = 0;
  ASSERT_TRUE(o.sim->GetIntValue(MKEY_HW_IRGAIN, &v));
  EXPECT_EQ(v, 55);
  EXPECT_EQ(trace.Count("Async SetIrGainVal(2 args) finished with status = 0\n"), 1);
  // A default that is not one byte is not used: nothing is written.
  o.sim->SetNvMem(MKEY_HW_IRGAIN, {56, 0});
  // Taken before the call, so that an equal count afterwards shows the call stopped at the NVMEM
  // read and sent no write.
  const std::size_t writes = o.sim->CommandCount(nalto::SIM_SETHWVALASYNC);
  EXPECT_EQ(o.s().SetIrGainVal(-1, false), -1);
  EXPECT_EQ(trace.Count("Error: SetIrGainVal() got unexpected number of NVMEM bytes\n"), 1);
  EXPECT_EQ(o.sim->CommandCount(nalto::SIM_SETHWVALASYNC), writes);
  ASSERT_TRUE(o.sim->GetIntValue(MKEY_HW_IRGAIN, &v));
  EXPECT_EQ(v, 55);
  o.sim->SetNvMem(MKEY_HW_LASGAIN, {77});
  EXPECT_EQ(o.s().SetLasGainVal(-1, true), 0);
  EXPECT_EQ(o.s().GetLasGainVal(), 77);
}

TEST(SimSettingsTest, BluetoothItems) {
  OverSim o;
  ASSERT_TRUE(o.connected);
  InstrumentSettings& s = o.s();
  BtDevInfo info{};
  EXPECT_EQ(s.GetBtDevInfo(&info), 0);
  EXPECT_STREQ(info.Name, "SimRadio");
  EXPECT_STREQ(info.Address, "BT-Module");
  EXPECT_STREQ(info.Firmware, "nalto-sim");
  EXPECT_STREQ(info.Hardware, "1234");
  // Item 0 comes back as Address and item 3 as Firmware. An item that is too long spoils only its
  // own field, and the call still returns 0; a failed reply, further down, fails the whole call.
  o.sim->SetBtItem(0, std::string(40, 'L'));
  o.sim->SetBtItem(3, std::string(31, 'f'));
  EXPECT_EQ(s.GetBtDevInfo(&info), 0);
  EXPECT_STREQ(info.Address, "BufErr") << "longer than its slot";
  EXPECT_EQ(std::string(info.Firmware), std::string(31, 'f')) << "31 characters fit";
  o.sim->FailNextReply(nalto::SIM_FAILED, nalto::SIM_BTSETTINGS);
  EXPECT_EQ(s.GetBtDevInfo(&info), -1);

  EXPECT_EQ(s.SetBtMode(0x01020304), 0);
  EXPECT_EQ(o.sim->BtMode(), 0x01020304u);
  std::uint32_t mode = 0;
  EXPECT_EQ(s.GetBtMode(&mode), 0);
  EXPECT_EQ(mode, 0x01020304u);
  EXPECT_EQ(s.BtFactoryInit(), 0);
  // The mode was 0x01020304 just before, so 1 can only come from the factory initialisation.
  EXPECT_EQ(o.sim->BtMode(), 1u);
  // A mode reply shorter than the mode itself.
  o.sim->TruncateNextReply(16 + 2, nalto::SIM_BTSETTINGS);
  EXPECT_EQ(s.GetBtMode(&mode), -1);
}

TEST(SimSettingsTest, NetworkConfigurationRoundTripAndHostileSections) {
  OverSim o;
  ASSERT_TRUE(o.connected);
  InstrumentSettings& s = o.s();
  NetConfig::NetSettings net{2, 0x80000001};
  NetConfig::NetAddrSettings a0{0, 0xC0A80164, 0xFFFFFF00, 0xC0A80101, 0x01010101};
  NetConfig::NetAddrSettings a1{1, 0, 0, 0, 0};
  // The records are compared below with memcmp, unused tail of each text field included, so they
  // must start zeroed.
  NetConfig::WiFiSecurity wifi{};
  wifi.Mode = 4;
  std::memcpy(wifi.Ssid, "field-lab", 10);
  std::memcpy(wifi.Key, "k3y", 4);
  NetConfig::WiFiEnterpriseSecurity ent{};
  ent.Method = 25;
  std::memcpy(ent.Identity, "user@site", 10);
  ASSERT_EQ(s.SetNetConfig(&net, &a0, &a1, &wifi, &ent), 0);
  const std::vector<std::uint8_t> body = o.sim->NetConfig();
  ASSERT_EQ(body.size(), 512u);
  EXPECT_EQ(body[0], 8);
  EXPECT_EQ(body[1 + 3], 2) << "big-endian number";
  NetConfig::NetSettings n2{};
  NetConfig::NetAddrSettings b0{}, b1{};
  NetConfig::WiFiSecurity w2{};
  NetConfig::WiFiEnterpriseSecurity e2{};
  ASSERT_EQ(s.GetNetConfig(&n2, &b0, &b1, &w2, &e2), 0);
  EXPECT_EQ(std::memcmp(&n2, &net, sizeof net), 0);
  EXPECT_EQ(std::memcmp(&b0, &a0, sizeof a0), 0);
  EXPECT_EQ(std::memcmp(&b1, &a1, sizeof a1), 0);
  EXPECT_EQ(std::memcmp(&w2, &wifi, sizeof wifi), 0);
  EXPECT_EQ(std::memcmp(&e2, &ent, sizeof ent), 0);
  // Null pointers skip their sections.
  NetConfig::NetAddrSettings only{};
  ASSERT_EQ(s.GetNetConfig(nullptr, nullptr, &only, nullptr, nullptr), 0);
  // The two address records differ in Dhcp, 0 in the first and 1 in the second, so 1 shows that
  // the skipped sections were stepped over and not read into this record.
  EXPECT_EQ(only.Dhcp, 1u);

  // The instrument's own body claims sections longer than the reply.
  std::vector<std::uint8_t> hostile = {8, 0, 0, 0, 1, 0, 0, 0, 2, 250, 9, 9, 9};
  unsigned char reply[64];
  std::int32_t n = sizeof reply;
  // The body goes straight through the collector because SetNetConfig builds its own from records.
  // Its first section is whole; the second claims 250 bytes and has three.
  ASSERT_EQ(o.Collector()->SendMsg(81, hostile.data(), static_cast<std::int32_t>(hostile.size()), reply, &n),
            0);
  NetConfig::NetSettings keep;
  std::memset(&keep, 0x5A, sizeof keep);
  EXPECT_EQ(s.GetNetConfig(&keep, &b0, &b1, &w2, &e2), -1);
  // The first section alone could have been copied. That it was not shows that the lengths are
  // checked before a record is written.
  EXPECT_EQ(keep.Mode, 0x5A5A5A5Au) << "no record touched";
}

TEST(SimSettingsTest, AsynchronousRequestsPendingFailingOrNeverDone) {
  {
    FirmwareSimConfig cfg;
    cfg.asyncCommandPolls = 3;  // still running for three polls
    OverSim o(cfg);
    ASSERT_TRUE(o.connected);
    EXPECT_EQ(o.s().SetPathLen(1, 2.5f), 0);
    float f = 0;
    ASSERT_TRUE(o.sim->GetFloatValue(MKEY_HW_SPLTECH_PATH_LEN1, &f));
    EXPECT_FLOAT_EQ(f, 2.5f);
    // Three polls answer "still running" and a fourth reports the end, hence at least 4.
    EXPECT_GE(o.sim->CommandCount(nalto::SIM_GETASYNCCMDSTATUS), 4u);
    InstrumentInfoEx ex{};
    bool fresh = false;
    // No update is forced here, so the new length appears only because the finished request made
    // the cached information be read again.
    EXPECT_EQ(o.s().GetInstrumentInfoEx(&ex, false, fresh), 0);
    EXPECT_FLOAT_EQ(ex.SplTechPathLen[1], 2.5f) << "read again after the request";
  }
  {
    OverSim o;
    ASSERT_TRUE(o.connected);
    // Finished with failure (0x41): every request reports it.
    o.sim->FailSequencedCommands(true);
    // Created after the connection, so the count at the end of this block covers only the calls
    // made here.
    TraceCapture trace;
    EXPECT_EQ(o.s().SetPathLen(0, 1.0f), -1);
    // Both forms of the call, with and without the second argument, must pass the failure on.
    EXPECT_EQ(o.s().SetIrGainVal(10), -1);
    EXPECT_EQ(o.s().SetIrGainVal(10, true), -1);
    EngineInfo eng{};
    EXPECT_EQ(o.s().SetEngineInfo(&eng), -1);
    SplTechInfo st{};
    EXPECT_EQ(o.s().SetSplTechInfo(&st), -1);
    EXPECT_EQ(o.s().GetSplTechInfo(&st, true), -1) << "the forced update failed";
    InstrumentInfoEx ex{};
    bool fresh = true;
    // Unlike GetSplTechInfo, this call still returns 0 when the forced update fails and reports
    // the failure through the flag, which starts as true so that clearing it can be seen.
    EXPECT_EQ(o.s().GetInstrumentInfoEx(&ex, true, fresh), 0);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(trace.Count("Async SetPathlen() finished with status = -1\n"), 1);
    // A request that cannot be sent is not waited for.
    o.sim->FailSequencedCommands(false);
    o.sim->TruncateNextReply(8, nalto::SIM_SETHWVALASYNC);
    // Waiting for a command that was never accepted would add status polls, so the count must not
    // move.
    const std::size_t polls = o.sim->CommandCount(nalto::SIM_GETASYNCCMDSTATUS);
    EXPECT_LT(o.s().SetIrGainVal(12), 0);
    EXPECT_EQ(o.sim->CommandCount(nalto::SIM_GETASYNCCMDSTATUS), polls);
  }
  {
    FirmwareSimConfig cfg;
    // A million polls cannot fit into the short waits OverSim sets, so the calls end by time-out
    // and the test stays quick.
    cfg.asyncCommandPolls = 1000000;  // never finishes within the wait
    OverSim o(cfg);
    ASSERT_TRUE(o.connected);
    EXPECT_EQ(o.s().SetPathLen(0, 3.0f), -1) << "a time-out is a failure";
    EXPECT_EQ(o.s().SetIrGainVal(10), -1);
  }
}

TEST(SimSettingsTest, FpgaRegistersByPathRequest) {
  FirmwareSimConfig cfg;
  // Each request stays pending for two polls, so both directions must wait for the result and not
  // take the first answer.
  cfg.asyncRequestPolls = 2;
  OverSim o(cfg);
  ASSERT_TRUE(o.connected);
  const std::uint32_t addr[3] = {0x10, 0x20, 0xFFFF0000};
  const std::uint32_t vals[3] = {0x01020304, 0xA5A5A5A5, 7};
  EXPECT_EQ(o.s().SetFpgaRegs(addr, 3, vals), 0);
  EXPECT_EQ(o.sim->FpgaRegister(0x20), 0xA5A5A5A5u);
  EXPECT_EQ(o.sim->FpgaRegister(0xFFFF0000), 7u);
  std::uint32_t got[3] = {};
  std::int32_t n = 0;
  EXPECT_EQ(o.s().GetFpgaRegs(addr, 3, got, n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(got[0], 0x01020304u);
  EXPECT_EQ(got[1], 0xA5A5A5A5u);
  EXPECT_EQ(got[2], 7u);
  // Replies shorter than the registers asked for, and an acknowledgement
  // that is not 4 bytes, are failures.
  o.sim->SetNextRequestResponse({0, 0, 0, 1, 0, 0, 0, 2});
  // The reply prepared above holds 8 bytes, two registers where three are asked for. The call then
  // fails as a whole, and the count, 3 from the read before, drops to 0.
  std::uint32_t few[3] = {9, 9, 9};
  EXPECT_EQ(o.s().GetFpgaRegs(addr, 3, few, n), -1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(few[2], 9u) << "nothing read past the reply";
  o.sim->SetNextRequestResponse({0, 0, 0, 0, 0, 0, 0, 8});
  EXPECT_EQ(o.s().SetFpgaRegs(addr, 1, vals), -1);
}

TEST(SimSettingsTest, IdentityFromTheFirmware) {
  OverSim o;
  ASSERT_TRUE(o.connected);
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the 4
  // and 2 would join the E9. The same goes for the C of "Co" below. The byte outside ASCII comes
  // back as a question mark.
  o.sim->SetTextValue(SYSKEY_HW_SERNUM,
                      "SN\xE9"
                      "42");
  o.sim->SetTextValue(SYSKEY_HW_BAT_MFR,
                      "Cell\xE9"
                      "Co");
  o.sim->SetIntValue(SYSKEY_HW_BAT_ATTACHED, 2);
  o.sim->SetIntValue(SYSKEY_HW_FEATURES, 0x12000005);
  HwInfo hw{};
  ASSERT_EQ(o.s().GetHwInfo(&hw), 0);
  EXPECT_STREQ(hw.SerialNumber, "SN?42");
  BatInfoEx bats{};
  o.s().GetBatInfoEx(&bats);
  EXPECT_EQ(bats.First.Attached, 2);
  EXPECT_STREQ(bats.First.Manufacturer, "Cell?Co");
  EXPECT_EQ(bats.Second.Attached, 1) << "a second battery when the count is above 1";
  // Starts at 1 so that the 0 below shows the failing call cleared it. The same request fails the
  // first time and succeeds the second, so the order of the two calls matters.
  std::uint32_t f = 1;
  EXPECT_EQ(o.s().GetHwFeatures(&f), -1);
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(o.s().GetHwFeatures(&f), 0);
  // On failure the outputs carry the version that is required, not the one found. Firmware 0x0154
  // is 1.84 and gives -1 with 1.85; at 0x0155 that check passes, and the firmware's own demand of
  // 0x0401 gives -2 with 4.1.
  o.sim->SetIntValue(SYSKEY_FW_VER, 0x0154);
  unsigned char major = 0, minor = 0;
  EXPECT_EQ(o.s().CheckVersions(&major, &minor), -1);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 85);
  o.sim->SetIntValue(SYSKEY_FW_VER, 0x0155);
  o.sim->SetIntValue(SYSKEY_FW_MINPCVER, 0x0401);
  EXPECT_EQ(o.s().CheckVersions(&major, &minor), -2);
  EXPECT_EQ(major, 4);
  EXPECT_EQ(minor, 1);
}

// Scans fetched from the firmware feed the scan caches; records are read in
// a loop on another thread while they arrive.
TEST(SimSettingsTest, ScanCachesWhileScansArrive) {
  OverSim o;
  ASSERT_TRUE(o.connected);
  // Static because the notification callback is a plain function pointer, and a lambda converts to
  // one only without captures. It keeps its value between runs in one process, hence the reset.
  static std::atomic<int> scans{0};
  scans = 0;
  o.sim->SetFloatValue(MKEY_HW_TEMP_EXT0, 21.5f);
  o.sim->SetFloatValue(MKEY_HW_TEMP_EXT1, 999.0f);
  o.sim->SetIntValue(MKEY_HW_BAT_CHARGE_PCT, 64);
  o.sim->SetIntValue(MKEY_HW_BTN_1_DOWN_COUNT, 3);
  o.sim->SetIntValue(MKEY_HW_BTN_1_UP_COUNT, 3);
  o.sim->SetIntValue(MKEY_HW_BTN_2_DOWN_COUNT, 0);
  o.sim->SetIntValue(MKEY_HW_BTN_2_UP_COUNT, 0);
  MsgNotifyNode node{nullptr, 0,
                     [](std::uint32_t, std::intptr_t obj) {
                       ++scans;
                       // The callback receives a reference to the scan record and has to give it
                       // back.
                       reinterpret_cast<GenericData*>(obj)->Release();
                     },
                     SUBTYPE_SINGLET};
  // The registration is applied before the scans start, so that the first ones already reach the
  // callback.
  o.impl->RegisterDataNotifications(node, DATATYPE_SCANINFO);
  o.impl->ApplyNotificationChanges();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    // The values are not checked in this loop; it exists to read the caches while the collector
    // thread fills them.
    while (!stop) {
      HwStatus st{};
      BatStatus bat{};
      HwTemps temps{};
      o.s().GetHwStatus(&st);
      o.s().GetBatStatus(&bat);
      o.s().GetHwTemps(&temps);
      o.s().GetButtonStatus();
      ++reads;
    }
  });
  ASSERT_EQ(o.impl->StartContinuousData(), 0);
  // Three scans with the old counts give the button logic its baseline, against which the next
  // change is seen.
  ASSERT_TRUE(WaitUntil([&] { return scans.load() >= 3; }, 30000));
  // Button 1 pressed and released between scans.
  o.sim->SetIntValue(MKEY_HW_BTN_1_DOWN_COUNT, 4);
  // Both counts go from 3 to 4, so they are equal again and the button is up. Only the change
  // since the earlier scan shows that it was pressed in between.
  o.sim->SetIntValue(MKEY_HW_BTN_1_UP_COUNT, 4);
  EXPECT_TRUE(WaitUntil([&] { return o.s().GetButtonStatus() == 0x6u; }, 30000)) << o.s().GetButtonStatus();
  const int seen = scans.load();
  // Two more scans with unchanged counts, and the reader's own calls, must not wipe the button
  // events.
  ASSERT_TRUE(WaitUntil([&] { return scans.load() >= seen + 2; }, 30000));
  stop = true;
  reader.join();
  o.impl->StopContinuousData();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(o.s().GetButtonStatus(), 0x6u) << "events stay until cleared";
  float t[4] = {};
  // The mask 0x1 stands for the first sensor alone, at 21.5; the second, set to 999, is not
  // reported as present.
  EXPECT_EQ(o.s().GetExtTemps(&t[0], &t[1], &t[2], &t[3]), 0x1);
  EXPECT_FLOAT_EQ(t[0], 21.5f);
  BatStatus bat{};
  o.s().GetBatStatus(&bat);
  EXPECT_EQ(bat.ChargePercent, 64);
}

// A change of accessory is announced to the application with the new
// accessory's information already read.
TEST(SimSettingsTest, AccessoryChangeReadsTheInformationBeforeTheNotice) {
  OverSim o;
  ASSERT_TRUE(o.connected);
  InstrumentInfoEx ex{};
  bool fresh = false;
  ASSERT_EQ(o.s().GetInstrumentInfoEx(&ex, false, fresh), 0);
  const std::int32_t before = ex.SplTechSerialNumber;
  // These are static for the same reason as the scan counter: the callbacks cannot capture.
  static InstrumentSettings* settings = nullptr;
  static FirmwareSim* firmware = nullptr;
  static std::atomic<std::int32_t> serialAtNotice{-1};
  static std::atomic<std::size_t> updatesAtNotice{0};
  settings = &o.s();
  firmware = o.sim.get();
  serialAtNotice = -1;
  const std::size_t updatesBefore = o.sim->CommandCount(nalto::SIM_FORCEINSTINFOUPDATE);
  o.impl->RegisterStatusNotifications([](std::uint32_t code, std::intptr_t) {
    if (code != DMN_SPLTECH_CHANGED) return;
    // Records how many updates the firmware had been asked for when the notice arrived. A notice
    // sent too early would find the old count and the old serial number.
    updatesAtNotice = firmware->CommandCount(nalto::SIM_FORCEINSTINFOUPDATE);
    InstrumentInfoEx now{};
    bool f = false;
    settings->GetInstrumentInfoEx(&now, false, f);  // from the cache
    // Stored last, because the test waits for this value to leave -1 and then reads the update
    // count as well.
    serialAtNotice = now.SplTechSerialNumber;
  });
  static std::atomic<int> scans{0};
  scans = 0;
  MsgNotifyNode node{nullptr, 0,
                     [](std::uint32_t, std::intptr_t obj) {
                       ++scans;
                       reinterpret_cast<GenericData*>(obj)->Release();
                     },
                     SUBTYPE_SINGLET};
  o.impl->RegisterDataNotifications(node, DATATYPE_SCANINFO);
  o.impl->ApplyNotificationChanges();
  ASSERT_EQ(o.impl->StartContinuousData(), 0);
  // The first scans tell the collector the technique in place.
  ASSERT_TRUE(WaitUntil([&] { return scans.load() >= 2; }, 30000));
  // The serial number is changed before the technique, since the change of technique starts the
  // re-read, which has to find the new number.
  o.sim->SetIntValue(MKEY_HW_SPLTECH_SERNUM, before + 1000);
  o.sim->SetSamplingTechnology(7);
  EXPECT_TRUE(WaitUntil([&] { return serialAtNotice.load() != -1; }, 30000));
  o.impl->StopContinuousData();
  EXPECT_EQ(serialAtNotice.load(), before + 1000);
  // Exactly one update more: the accessory was read again once, ahead of the notice.
  EXPECT_EQ(updatesAtNotice.load(), updatesBefore + 1) << "the instrument re-read its accessory first";
}

}  // namespace
