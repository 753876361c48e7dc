/*
 * Tests InstrumentSettings through an FtirImpl connected to the emulator. Raw writes by key plant
 * values that the typed accessors must decode, and values set through the accessors are read back
 * raw to check their packing. Several records are cached, so many tests turn on when a cache is
 * filled, forced to update or dropped. The later tests run a collection: they write a group of
 * values, wait until a scan carries the last of them, and then read the records taken from the
 * scans.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "DataManager.h"
#include <nalto/DataTypes.h>
#include "FtirImpl.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/ScanInfo.h>
#include "TestWait.h"
#include "TraceCapture.h"

using namespace nalto;

// The settings and hardware-information accessors against the emulated
// instrument, which answers value reads and writes from its value lists:
// a value written with the commit flag is in the following scans.
namespace {

using nalto::InstrumentSettings;

// Holds a connected FtirImpl and shorthand for raw value access. The setters commit by default
// (flags 1). To get several values into one scan, pass flags 0 for the first ones and commit with
// the last.
class Emulated {
 public:
  Emulated() {
    // EXPECT and not ASSERT, because googletest's ASSERT macros return from the function and can't
    // be used in a constructor.
    EXPECT_EQ(impl.Connect(CommType_Emulator, nullptr), 0);
    impl.Settings().SetAsyncTimings({std::chrono::milliseconds(2), std::chrono::milliseconds(200)});
  }
  InstrumentSettings& s() { return impl.Settings(); }
  std::int32_t SetInt(std::uint32_t key, std::int32_t v, std::uint32_t flags = 1) {
    return impl.SetHwVal(key, &v, 4, flags);
  }
  std::int32_t SetFloat(std::uint32_t key, float v, std::uint32_t flags = 1) {
    return impl.SetHwVal(key, &v, 4, flags);
  }
  std::int32_t SetDouble(std::uint32_t key, double v, std::uint32_t flags = 1) {
    return impl.SetHwVal(key, &v, 8, flags);
  }
  std::int32_t SetText(std::uint32_t key, const char* t) {
    // The length includes the terminating zero, so "AB" is sent as 3 bytes.
    return impl.SetHwVal(key, t, static_cast<std::int32_t>(std::strlen(t) + 1), 1);
  }
  std::int32_t GetInt(std::uint32_t key) {
    std::int32_t v = 0, len = 4;
    // -12345 stands for a failed read, so tests can check that a key does not exist. Don't store
    // this number as a real value.
    return impl.GetHwVal(key, &v, &len) == 0 ? v : -12345;
  }
  FtirImpl impl;
};

// Before a connection the accessors report failure instead of crashing, mostly with -1;
// CheckVersions uses -3 for versions it could not read.
TEST(InstrumentSettingsTest, WithoutCollectorEverythingFails) {
  FtirImpl impl;
  InstrumentSettings& s = impl.Settings();
  unsigned char buf[128] = {};
  std::int32_t len = sizeof buf;
  std::uint32_t u = 0;
  float f = 0;
  EXPECT_EQ(s.GetIrGainVal(), -1);
  EXPECT_EQ(s.SetLasGainVal(5), -1);
  EXPECT_EQ(s.GetLaserWaveNumber(&f), -1);
  EXPECT_EQ(s.GetNvMemVal(0x1201, buf, &len), -1);
  EXPECT_EQ(s.SetNvMemVal(0x1201, buf, 1), -1);
  EXPECT_EQ(s.GetOemNvmem(0, buf, 128), -1);
  EXPECT_EQ(s.GetBtMode(&u), -1);
  EXPECT_EQ(s.BtFactoryInit(), -1);
  EXPECT_EQ(s.GetNetConfig(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  std::uint32_t addr[2] = {1, 2}, vals[2] = {};
  // Starts at 7 to show that the failed call sets the count to 0.
  std::int32_t got = 7;
  EXPECT_EQ(s.GetFpgaRegs(addr, 2, vals, got), -1);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(s.SetIrGainVal(10), -1);
  EXPECT_EQ(s.CheckVersions(nullptr, nullptr), -3);
  EXPECT_EQ(s.SetActiveCollectState(true), -1);
  // A failed first read is not cached: the instrument connected later is
  // asked again.
  EXPECT_EQ(s.GetHwFeatures(&u), -1);
  ASSERT_EQ(impl.Connect(CommType_Emulator, nullptr), 0);
  EXPECT_EQ(s.GetHwFeatures(&u), 0);
  EXPECT_EQ(u, 0xA5000001u);
}

TEST(InstrumentSettingsTest, ArgumentChecks) {
  Emulated e;
  InstrumentSettings& s = e.s();
  unsigned char buf[128] = {};
  // Each kind of bad argument has its own code: an unknown block number gives -3, a wrong length
  // -2 and a null buffer -1.
  EXPECT_EQ(s.GetOemNvmem(2, buf, 128), -3);
  EXPECT_EQ(s.GetOemNvmem(0, buf, 100), -2);
  EXPECT_EQ(s.GetOemNvmem(0, nullptr, 128), -1);
  EXPECT_EQ(s.SetOemNvmem(-1, buf, 128), -3);
  std::uint32_t addr[17] = {}, vals[17] = {};
  std::int32_t got = 0;
  EXPECT_EQ(s.GetFpgaRegs(addr, 17, vals, got), -2);
  EXPECT_EQ(s.SetFpgaRegs(addr, 17, vals), -2);
  EXPECT_EQ(s.SetPathLen(3, 1.0f), -1);
  EXPECT_EQ(s.GetInstrumentInfo(nullptr), -1);
  EXPECT_EQ(s.GetHwInfo(nullptr), -1);
  EXPECT_EQ(s.GetBatInfo(nullptr), -1);
  EXPECT_EQ(s.GetHwStatus(nullptr), -1);
  EXPECT_EQ(s.GetBatStatusEx(nullptr), -1);
  // The odd one out: for this instrument, a null GPS record is answered with 0, not an error.
  EXPECT_EQ(s.GetGpsData(nullptr), 0);
  EXPECT_EQ(s.SetEngineInfo(nullptr), -1);
  EXPECT_EQ(s.SetLaserAdjustCoeffs(nullptr, nullptr), -1);
}

// The expected numbers are the emulator's built-in values. Other tests lean on the same defaults,
// such as the wave number 7630 and the serial number 5678, so changing the emulator's lists
// affects them too.
TEST(InstrumentSettingsTest, IdentityRecordsFromTheEmulator) {
  Emulated e;
  InstrumentSettings& s = e.s();
  InstrumentInfo info{};
  ASSERT_EQ(s.GetInstrumentInfo(&info), 0);
  EXPECT_EQ(info.InstrumentType, 1);
  EXPECT_EQ(info.SplTech, 3);
  EXPECT_EQ(info.PathLen, 3);
  EXPECT_FLOAT_EQ(info.LaserWaveNumber, 7630.0f);
  EXPECT_FLOAT_EQ(info.LaserTempSlope, -0.47f);
  EXPECT_FLOAT_EQ(info.LaserTempIntercept, 7636.98f);

  SplTechInfo st{};
  ASSERT_EQ(s.GetSplTechInfo(&st, true), 0) << "the forced update finishes with success";
  EXPECT_EQ(st.Version, 1);
  EXPECT_EQ(st.SerialNumber, 5678);
  EXPECT_EQ(st.Type, 2);
  EXPECT_EQ(st.SubField1, 2);
  EXPECT_EQ(st.SubField2, 4);
  EXPECT_EQ(st.SubField3, 2);
  EXPECT_EQ(st.Option, 2);

  HwInfo hw{};
  ASSERT_EQ(s.GetHwInfo(&hw), 0);
  EXPECT_EQ(hw.FirmwareVersion.Major, 2);
  EXPECT_EQ(hw.FirmwareVersion.Minor, 1);
  EXPECT_STREQ(hw.SerialNumber, "1234");
  EXPECT_STREQ(hw.Board7Serial, "1234");
  EXPECT_EQ(hw.BoardRevisions, 0x01020304);
  EXPECT_EQ(hw.IdentExtra, 1);

  char name[32];
  // Filled with 'x' so that the terminating zero has to come from the call itself.
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(s.GetDisplayName(name), 0);
  EXPECT_STREQ(name, "Emulator_1");

  BatInfo bat{};
  EXPECT_EQ(s.GetBatInfo(&bat), 0);
  EXPECT_STREQ(bat.Manufacturer, "NA");
  EXPECT_EQ(bat.SerialNumber, 0);
  EXPECT_EQ(s.CheckVersions(nullptr, nullptr), 0);
  EXPECT_FALSE(s.IsRidgel());
  // The same gain through two interfaces: this one returns the value directly, so errors share the
  // return value, while GetIrGainValEx returns a status and hands the value out by reference.
  EXPECT_EQ(s.GetIrGainVal(), 222);
  std::int32_t gain = 0;
  EXPECT_EQ(s.GetIrGainValEx(gain), 0);
  EXPECT_EQ(gain, 222);
  std::int32_t r = 0, u = 0, l = 0;
  EXPECT_EQ(s.GetResetParams(&r, &u, &l), 0);
  EXPECT_EQ(r, 16000);
  EXPECT_EQ(l, -6000);
}

TEST(InstrumentSettingsTest, InstrumentTextsAndVersions) {
  Emulated e;
  // The literal is split because a hex escape takes every hex digit that follows; in one piece, C
  // and D would be read as part of \xE9. The byte outside ASCII is expected to come back as '?'.
  ASSERT_EQ(e.SetText(SYSKEY_HW_SERNUM,
                      "AB\xE9"
                      "CD"),
            0);
  ASSERT_EQ(e.SetText(SYSKEY_SERNUM_CPU_BRD, "0123456789012345678901234567890123456789"), 0);
  ASSERT_EQ(e.SetInt(SYSKEY_FPGA_VER, 0x01020304), 0);
  HwInfo hw{};
  ASSERT_EQ(e.s().GetHwInfo(&hw), 0);
  EXPECT_STREQ(hw.SerialNumber, "AB?CD");
  // The 40 characters written are cut to 31, and the text is still terminated.
  EXPECT_EQ(std::string(hw.CpuBoardSerial), std::string("0123456789012345678901234567890"));
  // The version word holds one byte per part, highest first: 0x01020304 is 1.2.3.4.
  EXPECT_EQ(hw.FpgaVersion.Major, 1);
  EXPECT_EQ(hw.FpgaVersion.Minor, 2);
  EXPECT_EQ(hw.FpgaVersion.Build, 3);
  EXPECT_EQ(hw.FpgaVersion.Revision, 4);
}

TEST(InstrumentSettingsTest, CheckVersionsVariants) {
  Emulated e;
  struct Case {
    std::int32_t fw, minHost, expect;
    unsigned char major, minor;
  };
  // -1 means firmware older than 1.85, and the required version is handed out: 0x0154 is 1.84 and
  // fails, 0x0155 passes. -2 means the firmware asks for a newer host, and its minimum is handed
  // out: 0x0400 is still met, 0x0401 is not. -3 means a version is unusable, here firmware 0 or
  // minimum -1; major and minor then stay 0.
  const Case cases[] = {
      {0x0154, 0x0100, -1, 1, 85},     {0x0155, 0x0401, -2, 4, 1}, {0x0155, 0x0400, 0, 0, 0},
      {0x0300, 0x0500, -2, 5, 0},      {0, 0x0100, -3, 0, 0},      {0x0155, -1, -3, 0, 0},
      {0x01020000, 0x0100, -1, 1, 85},  // 1.2.0.0 in the long form
      {0x02000000, 0x0100, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(e.SetInt(SYSKEY_FW_VER, c.fw), 0);
    ASSERT_EQ(e.SetInt(SYSKEY_FW_MINPCVER, c.minHost), 0);
    unsigned char major = 0, minor = 0;
    EXPECT_EQ(e.s().CheckVersions(&major, &minor), c.expect) << std::hex << c.fw << " " << c.minHost;
    EXPECT_EQ(major, c.major) << std::hex << c.fw;
    EXPECT_EQ(minor, c.minor) << std::hex << c.fw;
  }
  unsigned char major = 0, minor = 0;
  // Static, so it needs no instrument. The result has to match the 1.85 expected in the -1 rows
  // above.
  EXPECT_EQ(InstrumentSettings::GetLatestKnownFwVersion(&major, &minor), 0);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 85);
}

TEST(InstrumentSettingsTest, HwFeaturesNeedTheMarkerByte) {
  {
    Emulated e;
    // The top byte is 0x12, where the emulator's own word 0xA5000001 has 0xA5. Without that marker
    // the word is not accepted.
    ASSERT_EQ(e.SetInt(SYSKEY_HW_FEATURES, 0x12345678), 0);
    // Starts at 1 so that the 0 stored by the failing call is visible.
    std::uint32_t f = 1;
    EXPECT_EQ(e.s().GetHwFeatures(&f), -1);
    EXPECT_EQ(f, 0u);
    f = 1;
    EXPECT_EQ(e.s().GetHwFeatures(&f), 0) << "the stored 0 is answered from then on";
    EXPECT_EQ(f, 0u);
    EngineInfo eng{};
    EXPECT_EQ(e.s().GetEngineInfo(&eng, true), 0);
    EXPECT_EQ(eng.HwFeatures, 0u);
  }
  // A second emulator, because the first one has already cached its 0.
  Emulated e;
  std::uint32_t f = 0;
  EXPECT_EQ(e.s().GetHwFeatures(&f), 0);
  EXPECT_EQ(f, 0xA5000001u);
  EXPECT_EQ(e.s().GetHwFeatures(nullptr), -1);
}

TEST(InstrumentSettingsTest, SubFieldsByTechniqueType) {
  Emulated e;
  struct Case {
    std::int32_t type;
    std::uint32_t word;
    std::int32_t typeOut, s1, s2, s3;
  };
  // The word carries one sub-field per byte, lowest first: 0x030201 gives 1, 2, 3. How many are
  // used, and their ranges, depend on the type: type 3 keeps the first alone, type 7 none, and
  // type 4 accepts 6 but reads 7 as 0. Only the low byte of the type counts, so 0x102 is type 2,
  // and the unknown type 9 reads as 0.
  const Case cases[] = {
      {2, 0x030201, 2, 1, 2, 3}, {2, 0x050505, 2, 0, 0, 0}, {3, 0x030303, 3, 3, 0, 0},
      {7, 0x04, 7, 0, 0, 0},     {4, 0x020206, 4, 6, 2, 2}, {4, 0x030307, 4, 0, 0, 0},
      {5, 0x0101, 5, 1, 0, 0},   {6, 0x02, 6, 0, 0, 0},     {8, 0x0202, 8, 2, 0, 0},
      {1, 0x010101, 1, 0, 0, 0}, {9, 0x010101, 0, 0, 0, 0}, {0x102, 0x01, 2, 1, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(e.SetInt(MKEY_HW_SPLTECH_TYPE, c.type, 0), 0);
    ASSERT_EQ(e.SetInt(MKEY_HW_SPLTECH_SUBFIELDS, static_cast<std::int32_t>(c.word)), 0);
    SplTechInfo st{};
    // The update is forced, as otherwise the record cached in the previous round could be
    // answered.
    ASSERT_EQ(e.s().GetSplTechInfo(&st, true), 0);
    EXPECT_EQ(st.Type, c.typeOut) << c.type;
    EXPECT_EQ(st.SubField1, c.s1) << c.type << " " << std::hex << c.word;
    EXPECT_EQ(st.SubField2, c.s2) << c.type << " " << std::hex << c.word;
    EXPECT_EQ(st.SubField3, c.s3) << c.type << " " << std::hex << c.word;
  }
  // The setter packs them back the same way.
  SplTechInfo st{1, 4321, 4, 5, 1, 2, 3, {1, 2, 3}, {4.5f, -1.0f, 0}};
  EXPECT_EQ(e.s().SetSplTechInfo(&st), 0);
  // Sub-fields 5, 1 and 2 become 5 | 1 << 8 | 2 << 16 = 0x020105.
  EXPECT_EQ(e.GetInt(MKEY_HW_SPLTECH_SUBFIELDS), 0x020105);
  SplTechInfo back{};
  EXPECT_EQ(e.s().GetSplTechInfo(&back, false), 0) << "read back after the request";
  EXPECT_EQ(back.SerialNumber, 4321);
  EXPECT_EQ(back.SubField1, 5);
  EXPECT_EQ(back.SubField3, 2);
  EXPECT_FLOAT_EQ(back.Extra[0], 4.5f);
  EXPECT_FLOAT_EQ(back.Extra[1], 0.0f) << "negative reads as 0";
}

TEST(InstrumentSettingsTest, EngineInfoRangesAndRoundTrip) {
  Emulated e;
  EngineInfo in{1, 3, 0, 2, 5, 1, 2, 4, 1, 0, 0, 0};
  EXPECT_EQ(e.s().SetEngineInfo(&in), 0);
  // Detector 5 sits in the low byte and its option 1 in the next one, giving 0x0105.
  EXPECT_EQ(e.GetInt(MKEY_HW_ENGINE_INFO0), 0x0105);
  EngineInfo out{};
  ASSERT_EQ(e.s().GetEngineInfo(&out, false), 0);
  EXPECT_EQ(out.Version, 1);
  EXPECT_EQ(out.ModulatorType, 2);
  EXPECT_EQ(out.Detector, 5);
  EXPECT_EQ(out.DetectorOption, 1);
  EXPECT_EQ(out.Source, 2);
  EXPECT_EQ(out.Electronics, 4);
  EXPECT_EQ(out.Enclosure, 1);
  // No field of the record written above holds 7630: the wave number comes from the instrument,
  // not from what the caller passed in.
  EXPECT_FLOAT_EQ(out.LaserWaveNumber, 7630.0f);
  // Out of range values read as 0.
  ASSERT_EQ(e.SetInt(SYSKEY_HW_INSTR_TYPE, 9), 0);
  ASSERT_EQ(e.SetInt(MKEY_HW_MODULATOR_TYPE, 4, 0), 0);
  // Detector 8 and option 3 are both out of range here, and each is replaced by 0 on its own.
  ASSERT_EQ(e.SetInt(MKEY_HW_ENGINE_INFO0, 0x0308), 0);
  ASSERT_EQ(e.s().GetEngineInfo(&out, true), 0);
  EXPECT_EQ(out.InstrumentType, 0);
  EXPECT_EQ(out.ModulatorType, 0);
  EXPECT_EQ(out.Detector, 0);
  EXPECT_EQ(out.DetectorOption, 0);
  InstrumentInfoEx ex{};
  // Starts as false, so the true checked below must come from the call.
  bool fresh = false;
  ASSERT_EQ(e.s().GetInstrumentInfoEx(&ex, true, fresh), 0);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(ex.Version, 2);
  // Source is still the 2 written by SetEngineInfo; the raw writes since then did not touch it.
  EXPECT_EQ(ex.Source, 2);
  EXPECT_EQ(ex.SplTechSerialNumber, 5678);
  EXPECT_FLOAT_EQ(ex.LaserTempIntercept, 7636.98f);
}

// GetInstrumentInfo answers from a cached record. The setters must drop that record, or the next
// read would still show the old value.
TEST(InstrumentSettingsTest, WritesInvalidateTheInformationCaches) {
  Emulated e;
  InstrumentSettings& s = e.s();
  InstrumentInfo info{};
  ASSERT_EQ(s.GetInstrumentInfo(&info), 0);
  ASSERT_EQ(s.SetLaserWaveNumber(7700.0f), 0);
  ASSERT_EQ(s.GetInstrumentInfo(&info), 0);
  EXPECT_FLOAT_EQ(info.LaserWaveNumber, 7700.0f);
  ASSERT_EQ(s.SetPathLenAdjust(0.5f), 0);
  ASSERT_EQ(s.GetInstrumentInfo(&info), 0);
  EXPECT_FLOAT_EQ(info.PathLenAdjust, 0.5f);
  // A raw write does not invalidate; a refused type still does.
  ASSERT_EQ(e.SetFloat(MKEY_SBEAM_LASWAVENUM, 7800.0f), 0);
  ASSERT_EQ(s.GetInstrumentInfo(&info), 0);
  // The instrument already holds 7800, but the cached record still says 7700.
  EXPECT_FLOAT_EQ(info.LaserWaveNumber, 7700.0f);
  std::int32_t type = -1;
  EXPECT_EQ(s.GetLaserStandardizationType(&type), -2) << "the emulator does not have the key";
  // The read fails, yet type is set to the default 2, so a caller that ignores the status still
  // gets a usable value.
  EXPECT_EQ(type, 2);
  EXPECT_EQ(s.SetLaserStandardizationType(3), -1);
  EXPECT_EQ(e.GetInt(MKEY_SBEAM_LASSTD_TYPE), -12345) << "nothing written";
  ASSERT_EQ(s.GetInstrumentInfo(&info), 0);
  // The refused type 3 wrote nothing but dropped the cached record, so this read finally picks up
  // the raw 7800.
  EXPECT_FLOAT_EQ(info.LaserWaveNumber, 7800.0f);
  // This write creates the key, so the getter now succeeds where it returned -2 before.
  EXPECT_EQ(s.SetLaserStandardizationType(1), 0);
  EXPECT_EQ(s.GetLaserStandardizationType(&type), 0);
  EXPECT_EQ(type, 1);
}

TEST(InstrumentSettingsTest, LaserCoefficientsAndTemperatureAdjust) {
  Emulated e;
  InstrumentSettings& s = e.s();
  float slope = -0.5f, intercept = 7640.0f;
  // Slope alone commits on its own (flags 17).
  ASSERT_EQ(s.SetLaserAdjustCoeffs(&slope, nullptr), 0);
  float gs = 0, gi = 0;
  EXPECT_EQ(s.GetLaserAdjustCoeffs(&gs, &gi), 0);
  EXPECT_FLOAT_EQ(gs, -0.5f);
  // The intercept was not passed, so the emulator's default must still be there.
  EXPECT_FLOAT_EQ(gi, 7636.98f);
  slope = -0.25f;
  ASSERT_EQ(s.SetLaserAdjustCoeffs(&slope, &intercept), 0);
  EXPECT_EQ(s.GetLaserAdjustCoeffs(&gs, &gi), 0);
  EXPECT_FLOAT_EQ(gs, -0.25f);
  EXPECT_FLOAT_EQ(gi, 7640.0f);
  ASSERT_EQ(s.ClearLaserAdjustCoeffs(), 0);
  EXPECT_EQ(s.GetLaserAdjustCoeffs(&gs, &gi), 0);
  // Clearing sets all bits of both values. As a float that pattern is a NaN, which equals nothing,
  // so the bits are compared instead.
  std::uint32_t bits[2];
  std::memcpy(&bits[0], &gs, 4);
  std::memcpy(&bits[1], &gi, 4);
  EXPECT_EQ(bits[0], 0xFFFFFFFFu);
  EXPECT_EQ(bits[1], 0xFFFFFFFFu);

  EXPECT_TRUE(s.IsLaserTempAdjustEnabled()) << "a failed read counts as enabled";
  ASSERT_EQ(s.EnableLaserTempAdjust(false), 0);
  // The key stores "correction off", the reverse of the argument: disabling writes 1 and enabling
  // writes 0.
  EXPECT_EQ(e.GetInt(MKEY_SBEAM_LASTEMP_CORR_OFF), 1);
  EXPECT_FALSE(s.IsLaserTempAdjustEnabled());
  ASSERT_EQ(s.EnableLaserTempAdjust(true), 0);
  EXPECT_EQ(e.GetInt(MKEY_SBEAM_LASTEMP_CORR_OFF), 0);
  EXPECT_TRUE(s.IsLaserTempAdjustEnabled());
}

TEST(InstrumentSettingsTest, ValueAccessorsAndKnownReturnValues) {
  Emulated e;
  InstrumentSettings& s = e.s();
  EXPECT_EQ(s.SetServoMode(2), 0);
  EXPECT_EQ(s.GetServoMode(), 2);
  EXPECT_EQ(s.SetActiveCollectState(true), -1) << "always -1";
  EXPECT_EQ(e.GetInt(MKEY_GEN_APP_ACTIVE_COLLECT), 1) << "although the value was accepted";
  EXPECT_EQ(s.SetAppLedState(AppLed_On), 0);
  EXPECT_EQ(e.GetInt(MKEY_GEN_APP_LED), 1);

  // Whole degrees on the wire; no undefined conversion of odd floats.
  float t = 0;
  // The fraction is cut off, not rounded: 41.7 becomes 41.
  EXPECT_EQ(s.SetTecTargetTemp(41.7f), 0);
  EXPECT_EQ(s.GetTecTargetTemp(&t), 0);
  EXPECT_FLOAT_EQ(t, 41.0f);
  EXPECT_EQ(s.SetTecTargetTemp(std::numeric_limits<float>::quiet_NaN()), -1);
  EXPECT_EQ(s.SetTecTargetTemp(std::numeric_limits<float>::infinity()), -1);
  // Still 41, so refusing NaN and infinity left the stored value alone.
  EXPECT_EQ(e.GetInt(MKEY_HW_TEC_TGT_TEMP), 41);
  EXPECT_EQ(s.SetTecTargetTemp(1e20f), 0);
  // Finite values beyond the 32-bit range are limited to its nearest end and accepted.
  EXPECT_EQ(e.GetInt(MKEY_HW_TEC_TGT_TEMP), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(s.SetTecTargetTemp(-1e20f), 0);
  EXPECT_EQ(e.GetInt(MKEY_HW_TEC_TGT_TEMP), std::numeric_limits<std::int32_t>::min());

  // The MAC address text always ends inside the caller's buffer.
  ASSERT_EQ(s.SetMacAddress("00:11:22:33:44:55"), 0);
  char mac[64];
  std::memset(mac, 'x', sizeof mac);
  EXPECT_EQ(s.GetMacAddress(mac, sizeof mac), 0);
  EXPECT_STREQ(mac, "00:11:22:33:44:55");
  std::memset(mac, 'x', sizeof mac);
  // The text needs 18 bytes with its terminator. With a size of 8 the call must fail, and the next
  // check looks for a terminator within those 8 bytes.
  EXPECT_NE(s.GetMacAddress(mac, 8), 0) << "does not fit";
  EXPECT_EQ(std::memchr(mac, '\0', 8) != nullptr, true);

  RidgelServoSettings servo{{11, 22, 33, 44, 55, 66}};
  s.SetServoSettings(&servo);
  RidgelServoSettings back{};
  s.GetServoSettings(&back);
  EXPECT_EQ(back.Values[0], 11);
  EXPECT_EQ(back.Values[2], 33);
  EXPECT_EQ(back.Values[3], 0) << "only the first three come from the instrument";
  EXPECT_EQ(s.SetResetParams(1, 2, 3), 0);
  std::int32_t r = 0, u = 0, l = 0;
  s.GetResetParams(&r, &u, &l);
  EXPECT_EQ(u, 2);
  // The third argument is the lower limit and is stored under its own key.
  EXPECT_EQ(e.GetInt(MKEY_HW_SERVO_LOWER), 3);
}

// The four bytes of the PID word are assigned differently by instrument. Normally w, x and y are
// the top three bytes, and z is not stored: 1, 2, 3, 4 becomes 0x01020300. On a Ridgel instrument
// z takes the top byte and w, x, y follow: 0x04010203.
TEST(InstrumentSettingsTest, PidPackingDependsOnTheInstrument) {
  {
    Emulated e;  // PID word 0x08170600
    std::int32_t w, x, y, z;
    EXPECT_EQ(e.s().GetPidSettings(&w, &x, &y, &z), 0);
    EXPECT_EQ(w, 0x08);
    EXPECT_EQ(x, 0x17);
    EXPECT_EQ(y, 0x06);
    EXPECT_EQ(z, 0);
    EXPECT_EQ(e.s().SetPidSettings(1, 2, 3, 4), 0);
    EXPECT_EQ(e.GetInt(MKEY_HW_SERVO_PID), 0x01020300);
  }
  Emulated e;
  ASSERT_EQ(e.SetInt(SYSKEY_HW_INSTR_TYPE, 8), 0);
  InstrumentInfo info{};
  // Writing type 8 is not enough: this call reads the type, and IsRidgel and the PID packing then
  // go by it.
  ASSERT_EQ(e.s().GetInstrumentInfo(&info), 0);
  ASSERT_TRUE(e.s().IsRidgel());
  std::int32_t w, x, y, z;
  EXPECT_EQ(e.s().GetPidSettings(&w, &x, &y, &z), 0);
  EXPECT_EQ(w, 0x17);
  EXPECT_EQ(x, 0x06);
  EXPECT_EQ(y, 0x00);
  EXPECT_EQ(z, 0x08);
  EXPECT_EQ(e.s().SetPidSettings(1, 2, 3, 4), 0);
  EXPECT_EQ(e.GetInt(MKEY_HW_SERVO_PID), 0x04010203);
  // 0x1FF is cut to 0xFF, so the extra bit can't spill into z's byte above it.
  EXPECT_EQ(e.s().SetPidSettings(0x1FF, 0, 0, 0), 0);
  EXPECT_EQ(e.GetInt(MKEY_HW_SERVO_PID), 0x00FF0000) << "each argument is one byte";
  EXPECT_EQ(e.s().GetPidSettings(&w, &x, &y, &z), 0);
  EXPECT_EQ(w, 0xFF) << "answered from the cache the setter updated";
}

TEST(InstrumentSettingsTest, RidgelByChannelUntilTheTypeIsRead) {
  FtirImpl impl;
  // Handed over by address and looked at again in each IsRidgel call, as the changes below show.
  // It must outlive s, so it is declared first.
  std::atomic<std::int32_t> commType{CommType_WinUSB};
  InstrumentSettings s(impl.GetDataManager(), &commType);
  EXPECT_TRUE(s.IsRidgel());
  commType = CommType_MsgQueue;
  EXPECT_TRUE(s.IsRidgel());
  commType = CommType_Network;
  EXPECT_FALSE(s.IsRidgel());
}

// The emulator can't serve these requests, so each must come back as an error, and the trace must
// not claim success. TraceCapture counts exact messages, so changing their wording breaks this
// test.
TEST(InstrumentSettingsTest, FailuresAreReportedNotSwallowed) {
  Emulated e;
  InstrumentSettings& s = e.s();
  TraceCapture trace;
  // The emulator sends no asynchronous value writes: the request fails at
  // once, without a wait.
  EXPECT_EQ(s.SetPathLen(0, 2.5f), -1);
  EXPECT_EQ(s.SetIrGainVal(100), -1);
  EXPECT_EQ(trace.Count("Async SetPathlen() finished with status = 0\n"), 0);
  EXPECT_EQ(trace.Count("Async SetIrGainVal() finished with status = 0\n"), 0);
  // The stored default must be exactly one byte; the emulator has no
  // NVMEM and leaves the length as it was: nothing is written.
  EXPECT_EQ(s.SetIrGainVal(-1, true), -1);
  EXPECT_EQ(trace.Count("Error: SetIrGainVal() got unexpected number of NVMEM bytes\n"), 1);
  EXPECT_EQ(s.SetLasGainVal(-1, true), -1);
  EXPECT_EQ(trace.Count("Error: SetLasGainVal() got unexpected number of NVMEM bytes\n"), 1);
  // The failed request for the default left the gain at the emulator's 200.
  EXPECT_EQ(s.GetLasGainVal(), 200);
  EXPECT_EQ(s.SetLasGainVal(-5, false), -1);
  // The laser gain can be written here, while the infrared gain above fails, because that one
  // needs an asynchronous write.
  EXPECT_EQ(s.SetLasGainVal(150, false), 0);
  EXPECT_EQ(s.GetLasGainVal(), 150);
  unsigned char buf[128];
  EXPECT_EQ(s.GetOemNvmem(0, buf, 128), -1) << "the emulator has no generic messages";
}

// Gives the first instrument recognizable values and reads them so that the caches are filled.
// After the second Connect, none of them may show up again.
TEST(InstrumentSettingsTest, ConnectingAgainForgetsThePreviousInstrument) {
  Emulated e;
  ASSERT_EQ(e.SetText(SYSKEY_HW_SERNUM, "FIRST"), 0);
  ASSERT_EQ(e.SetInt(SYSKEY_HW_BAT_ATTACHED, 1), 0);
  ASSERT_EQ(e.SetText(SYSKEY_HW_BAT_MFR, "Acme"), 0);
  ASSERT_EQ(e.SetText(SYSKEY_HW_BAT_DEVICE, "Cell"), 0);
  ASSERT_EQ(e.SetInt(SYSKEY_HW_BAT_SERNUM, 77), 0);
  ASSERT_EQ(e.SetInt(SYSKEY_HW_INSTR_TYPE, 8), 0);
  HwInfo hw{};
  BatInfo bat{};
  InstrumentInfo info{};
  ASSERT_EQ(e.s().GetHwInfo(&hw), 0);
  ASSERT_EQ(e.s().GetBatInfo(&bat), 0);
  ASSERT_EQ(e.s().GetInstrumentInfo(&info), 0);
  EXPECT_STREQ(hw.SerialNumber, "FIRST");
  EXPECT_STREQ(bat.Manufacturer, "Acme");
  EXPECT_EQ(bat.SerialNumber, 77);
  EXPECT_TRUE(e.s().IsRidgel());
  // A new connection: a new emulated instrument with its own identity.
  ASSERT_EQ(e.impl.Connect(CommType_Emulator, nullptr), 0);
  ASSERT_EQ(e.s().GetHwInfo(&hw), 0);
  ASSERT_EQ(e.s().GetBatInfo(&bat), 0);
  EXPECT_STREQ(hw.SerialNumber, "1234");
  EXPECT_STREQ(bat.Manufacturer, "NA");
  // GetInstrumentInfo is not called again after the new connection, so the old type 8 must have
  // been forgotten along with the records.
  EXPECT_FALSE(e.s().IsRidgel());
}

// ------------------------------------------------------------- scan values

// Counts the ScanInfo objects delivered and remembers the last one's value
// of one key (the cache has taken the scan by then).
struct ScanWatch {
  // Static members, because the callback is a plain function without a link to a test object. The
  // state is therefore shared, and just one ScanFed may be in use at a time.
  static inline std::atomic<int> scans{0};
  static inline std::atomic<std::uint32_t> key{0};
  static inline std::atomic<std::int32_t> last{-1};
  static void OnData(std::uint32_t, std::intptr_t object) {
    auto* obj = reinterpret_cast<GenericData*>(object);
    if (obj->GetType() == DATATYPE_SCANINFO) {
      // Stays -1 when the scan has no values or lacks the key, so -1 is no use as a value to wait
      // for.
      std::int32_t v = -1;
      if (MetaVals* m = static_cast<ScanInfo*>(obj)->GetMetaVals()) m->GetInt(key.load(), &v);
      last = v;
      ++scans;
    }
    // The callback owns the object it is given and must release it, whatever its type, after the
    // last use of its values.
    obj->Release();
  }
  static void Reset(std::uint32_t k) {
    scans = 0;
    key = k;
    last = -1;
  }
};

// An emulator with a running collection. The order matters: the watch is reset before the callback
// can run, and the registration is applied before the collection starts.
class ScanFed : public Emulated {
 public:
  explicit ScanFed(std::uint32_t watchKey) {
    ScanWatch::Reset(watchKey);
    MsgNotifyNode node{nullptr, 0, &ScanWatch::OnData, SUBTYPE_SINGLET};
    impl.RegisterDataNotifications(node, DATATYPE_SCANINFO);
    impl.ApplyNotificationChanges();
    EXPECT_EQ(impl.StartContinuousData(), 0);
  }
  // Runs before the base class destroys impl, so the collection is stopped while the object it
  // uses still exists.
  ~ScanFed() { impl.StopContinuousData(); }
  // Waits for a scan carrying `value` under the watched key.
  bool WaitFor(std::int32_t value) {
    // Tests for equality with the latest scan. Waiting for the value of the previous group would
    // return at once, so each group needs a new value under the watched key.
    return WaitUntil([&] { return ScanWatch::last.load() == value; }, 30000);
  }
};

TEST(InstrumentSettingsTest, ButtonCountersAcrossScans) {
  ScanFed e(MKEY_HW_BTN_1_DOWN_COUNT);
  InstrumentSettings& s = e.s();
  // Button 1's down count is the watched key. It is written last, with the commit flag, so once
  // WaitFor sees it the other three counts are in that scan too.
  auto setCounts = [&](std::int32_t d1, std::int32_t u1, std::int32_t d2, std::int32_t u2) {
    e.SetInt(MKEY_HW_BTN_1_UP_COUNT, u1, 0);
    e.SetInt(MKEY_HW_BTN_2_DOWN_COUNT, d2, 0);
    e.SetInt(MKEY_HW_BTN_2_UP_COUNT, u2, 0);
    e.SetInt(MKEY_HW_BTN_1_DOWN_COUNT, d1, 1);
  };
  setCounts(1, 1, 5, 5);
  ASSERT_TRUE(e.WaitFor(1));
  EXPECT_EQ(s.GetButtonStatus(), 0u) << "the first counts are only stored";
  // Button 1 pressed and released between two scans.
  setCounts(2, 2, 5, 5);
  ASSERT_TRUE(e.WaitFor(2));
  // Bits 0 to 2 belong to button 1: held, pressed, released. A press and release between two scans
  // leaves it not held, but both events are set: 0x2 | 0x4 = 0x6.
  EXPECT_EQ(s.GetButtonStatus(), 0x6u);
  // Button 2 pressed and held: the events of button 1 stay until cleared.
  setCounts(3, 2, 6, 5);
  ASSERT_TRUE(e.WaitFor(3));
  // Button 2 uses the same layout eight bits higher. Both down counts are now ahead of their up
  // counts, so both buttons show as held: 0x1 and 0x100.
  EXPECT_EQ(s.GetButtonStatus(), 0x6u | 0x1u | 0x100u | 0x200u);
  s.ClearButtonStatus();
  // Clearing removes the held bits as well as the events, although both buttons are still down by
  // their counts.
  EXPECT_EQ(s.GetButtonStatus(), 0u);
  setCounts(4, 2, 6, 6);
  ASSERT_TRUE(e.WaitFor(4));
  EXPECT_EQ(s.GetButtonStatus(), 0x1u | 0x2u | 0x400u)
      << "button 1 held and pressed again, button 2 released";
}

TEST(InstrumentSettingsTest, StatusAndTemperaturesFromScans) {
  ScanFed e(0x1F01);
  InstrumentSettings& s = e.s();
  std::int32_t adc[8];
  EXPECT_EQ(s.I2cAdc_GetReadings(adc), -1) << "none received yet";
  std::int32_t pins = 0;
  EXPECT_EQ(s.I2cIo_GetPinVals(&pins), -1);
  float t[4] = {-1, -1, -1, -1};
  EXPECT_EQ(s.GetExtTemps(&t[0], &t[1], &t[2], &t[3]), -2) << "no scan yet";
  // 999 marks a temperature that is not valid. With external 2 and 3 set to it, the mask below
  // keeps just bits 0 and 1, which is 0x3.
  e.SetFloat(MKEY_HW_TEMP_EXT2, 999.0f, 0);
  e.SetFloat(MKEY_HW_TEMP_EXT3, 999.0f, 0);
  e.SetFloat(0x1934, 31.5f, 0);
  e.SetInt(0x1F11, static_cast<std::int32_t>(0xFFFF0003u), 0);
  e.SetInt(0x1F41, 0x5A, 0);
  // The watched key goes last and commits the group.
  e.SetInt(0x1F01, 0x00010002, 1);
  ASSERT_TRUE(e.WaitFor(0x00010002));
  HwStatus st{};
  ASSERT_EQ(s.GetHwStatus(&st), 0);
  EXPECT_FLOAT_EQ(st.IrSourceVolts, 2.71f);
  EXPECT_FLOAT_EQ(st.IrSourceAmps, 0.55f);
  EXPECT_FLOAT_EQ(st.TecAmps, 0.88f);
  HwTemps temps{};
  ASSERT_EQ(s.GetHwTemps(&temps), 0);
  EXPECT_FLOAT_EQ(temps.CpuBoard, 48.6f);
  EXPECT_FLOAT_EQ(temps.Extra, 31.5f);
  EXPECT_EQ(s.GetExtTemps(&t[0], &t[1], &t[2], &t[3]), 0x3);
  EXPECT_FLOAT_EQ(t[0], 20.0f);
  EXPECT_FLOAT_EQ(t[1], 10.0f);
  // A null output also loses its bit: only the second temperature is asked for, so the result is
  // 0x2 and not 0x3.
  EXPECT_EQ(s.GetExtTemps(nullptr, &t[1], nullptr, nullptr), 0x2);
  float x = 0;
  EXPECT_EQ(s.GetExtTemp(&x), 1);
  EXPECT_FLOAT_EQ(x, 31.5f);
  EXPECT_EQ(s.GetExtTemp(nullptr), -2);
  ASSERT_EQ(s.I2cAdc_GetReadings(adc), 0);
  // Each word holds two readings, upper half first: 0x00010002 gives 1 and 2. 0xFFFF0003 gives
  // 0xFFFF and 3, so the upper half must not be read as a negative number.
  EXPECT_EQ(adc[0], 1);
  EXPECT_EQ(adc[1], 2);
  EXPECT_EQ(adc[2], 0xFFFF);
  EXPECT_EQ(adc[3], 3);
  EXPECT_EQ(s.I2cIo_GetPinVals(&pins), 0);
  EXPECT_EQ(pins, 0x5A);
  bool on = true;
  std::uint32_t hi = 1, lo = 0;
  EXPECT_EQ(s.GetCbVolts(on, hi, lo), 0);
  EXPECT_FALSE(on);
  EXPECT_EQ(lo, 2048u);
  NetStatus net{};
  EXPECT_EQ(s.GetNetStatus(&net), 0);
  EXPECT_EQ(net.Present, 0);
  GpsData gps{};
  // Set beforehand to show that the call clears the record instead of leaving it untouched.
  gps.Altitude = 5;
  EXPECT_EQ(s.GetGpsData(&gps), 0);
  EXPECT_EQ(gps.Altitude, 0.0f) << "not a Ridgel instrument: all zeros";
  // Only the first external temperature made invalid: only bit 2 is left.
  e.SetFloat(MKEY_HW_TEMP_EXT0, 999.0f, 0);
  // The value differs from the previous 0x00010002, so the wait can't be satisfied by an older
  // scan.
  e.SetInt(0x1F01, 0x00010003, 1);
  ASSERT_TRUE(e.WaitFor(0x00010003));
  EXPECT_EQ(s.GetExtTemps(&t[0], &t[1], &t[2], &t[3]), 0x2);
}

TEST(InstrumentSettingsTest, RidgelRecordsFromScans) {
  ScanFed e(0x1E71);
  InstrumentSettings& s = e.s();
  ASSERT_EQ(e.SetInt(SYSKEY_HW_INSTR_TYPE, 8), 0);
  InstrumentInfo info{};
  // The type must be read before the scans arrive: which values are taken into the records depends
  // on the instrument being known as a Ridgel.
  ASSERT_EQ(s.GetInstrumentInfo(&info), 0);
  ASSERT_TRUE(s.IsRidgel());
  e.SetInt(0x1E01, 0x00070009, 0);
  e.SetInt(0x1E11, 0x11223344, 0);
  // The low half of the time has its top bit set, so joining the halves by sign extension would
  // spoil the upper 32 bits.
  e.SetInt(0x1E21, static_cast<std::int32_t>(0x8899AABBu), 0);
  e.SetDouble(0x1E35, 47.25, 0);
  e.SetDouble(0x1E45, -8.5, 0);
  e.SetFloat(0x1E54, 430.0f, 0);
  e.SetFloat(0x1E84, 270.5f, 0);
  e.SetFloat(0x1934, 31.5f, 0);
  e.SetInt(MKEY_HW_BAT_MILLIVOLTS, 7400, 0);
  e.SetInt(MKEY_HW_BAT_MINS_TO_FULL, 12, 0);
  e.SetInt(0x1D21, 7300, 0);
  // Satellites take bits 0 to 3, the fix type bits 4 to 7, and the two 6-bit precision values
  // start at bits 8 and 14. The word is 0x56A35, and each field has its own value, so a wrong
  // shift shows up.
  const std::uint32_t quality = 0x5u | (0x3u << 4) | (0x2Au << 8) | (0x15u << 14);
  e.SetInt(0x1E71, static_cast<std::int32_t>(quality), 1);
  ASSERT_TRUE(e.WaitFor(static_cast<std::int32_t>(quality)));
  GpsData gps{};
  ASSERT_EQ(s.GetGpsData(&gps), 0);
  EXPECT_EQ(gps.StatusLow, 9u);
  EXPECT_EQ(gps.StatusHigh, 7u);
  EXPECT_EQ(gps.Time, 0x112233448899AABBull);
  EXPECT_DOUBLE_EQ(gps.Latitude, 47.25);
  EXPECT_DOUBLE_EQ(gps.Longitude, -8.5);
  EXPECT_FLOAT_EQ(gps.Altitude, 430.0f);
  EXPECT_EQ(gps.Satellites, 5u);
  EXPECT_EQ(gps.FixType, 3u);
  EXPECT_EQ(gps.Hdop, 0x2Au);
  EXPECT_EQ(gps.Vdop, 0x15u);
  EXPECT_FLOAT_EQ(gps.Heading, 270.5f);
  EXPECT_EQ(gps.Reserved, 0u);
  HwTemps temps{};
  ASSERT_EQ(s.GetHwTemps(&temps), 0);
  EXPECT_FLOAT_EQ(temps.Extra, 999.0f) << "not taken on the Ridgel instrument";
  RidgelHwTemps rt{};
  ASSERT_EQ(s.GetRidgelHwTemps(&rt), 0);
  EXPECT_FLOAT_EQ(rt.CpuBoard, 48.6f);
  BatStatusEx bat{};
  ASSERT_EQ(s.GetBatStatusEx(&bat), 0);
  EXPECT_EQ(bat.First.MilliVolts, 7400);
  EXPECT_EQ(bat.First.MinutesToFull, 0) << "not taken on the Ridgel instrument";
  EXPECT_EQ(bat.Second.MilliVolts, 7300);
}

// Records are copied whole: a reader never sees two scans' values mixed in
// one record. Each scan carries the same number in both source fields.
TEST(InstrumentSettingsTest, RecordsReadWhileScansArrive) {
  ScanFed e(MKEY_HW_BAT_CHARGE_PCT);
  InstrumentSettings& s = e.s();
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      HwStatus st{};
      BatStatus bat{};
      s.GetHwStatus(&st);
      s.GetBatStatus(&bat);
      // Skips the emulator's starting values, 2.71 and 0.55, which differ without being mixed. The
      // pairs written below start at 200 and are whole numbers that a float holds exactly, so a
      // plain comparison is enough.
      if (st.IrSourceVolts != st.IrSourceAmps && st.IrSourceVolts > 100.0f) ++mixed;
      // Compared within this record alone. The two records are read by separate calls and may come
      // from different scans.
      if (bat.ChargePercent >= 100 && bat.MinutesRemaining != bat.ChargePercent) ++mixed;
      ++reads;
    }
  });
  for (std::int32_t k = 100; k < 104; ++k) {
    e.SetFloat(MKEY_HW_IRSRC_VOLTAGE, static_cast<float>(k) * 2, 0);
    e.SetFloat(MKEY_HW_IRSRC_CURRENT, static_cast<float>(k) * 2, 0);
    e.SetInt(MKEY_HW_BAT_MINS_REMAIN, k, 0);
    // The charge is the watched key and is committed last, so each new k reaches the scans with
    // all four values together.
    e.SetInt(MKEY_HW_BAT_CHARGE_PCT, k, 1);
    ASSERT_TRUE(e.WaitFor(k));
  }
  stop = true;
  // The reader uses s and the counters by reference, so it must have ended before they are checked
  // and destroyed.
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
