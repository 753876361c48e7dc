// The flat interface's files: the settings file beside the program, the
// per-user registry store and their parsing rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "KeploRegistry.h"
#include "KeploSettingsFile.h"

namespace nalto {
namespace {

// One row of the parser table: the settings text and the values Parse must return for it. Rows are
// filled by position, so the field order must match the initialisers below. The name becomes part
// of the test's name, so it must be unique and hold only letters, digits or underscores.
struct SettingsCase {
  const char* name;
  std::string text;
  std::int32_t channel;
  std::int32_t port;
  // Tells a port that was given from the default 0: "port=7" after "if=bt" yields 7 and true,
  // while a missing, negative, non-numeric or too large port yields 0 and false.
  bool portSet;
  std::string ip;
};

class SettingsFileTest : public ::testing::TestWithParam<SettingsCase> {};

// Parse takes a stream, so the rows run from memory without touching the disk.
TEST_P(SettingsFileTest, ParsesChannelPortAndAddress) {
  const SettingsCase& c = GetParam();
  std::istringstream in(c.text);
  KeploFileSettings s = KeploSettingsFile::Parse(in);
  EXPECT_EQ(s.channel, c.channel);
  EXPECT_EQ(s.port, c.port);
  EXPECT_EQ(s.portSet, c.portSet);
  EXPECT_EQ(s.ipAddress, c.ip);
}

// Lines act in order: in UsbClearsPort, "if=usb" resets the port 3 set one line earlier. Refused
// values leave the defaults, channel 1 and no port. The overlong comment row has 2 + 520 + 6 = 528
// characters before its newline; the next line must still be read, giving 201.
INSTANTIATE_TEST_SUITE_P(
    Lines, SettingsFileTest,
    ::testing::Values(
        SettingsCase{"Empty", "", 1, 0, false, ""},
        SettingsCase{"WinUsbAnyCase", "  IF  =  WinUSB\r\n", 201, 0, false, ""},
        SettingsCase{"NetworkWithAddress", "if network\nipaddr 192.168.1.20\n", 10, 0, false, "192.168.1.20"},
        SettingsCase{"IpAddressKey", "ipaddress=10.0.0.7\nif=net\n", 10, 0, false, "10.0.0.7"},
        SettingsCase{"Bluetooth", "if=bt\nport=7\n", 2, 7, true, ""},
        SettingsCase{"BluetoothNoPort", "if=bluetooth\n", 2, 0, false, ""},
        SettingsCase{"UsbClearsPort", "port=3\nif=usb\n", 1, 0, false, ""},
        SettingsCase{"Emulator", "if = emulator\n", 90, 0, false, ""},
        SettingsCase{"Comments", "# if=net\n; if=bt\n// if=spi\n\n   \nif=ridgel\n", 4, 0, false, ""},
        SettingsCase{"UnknownChannelKeepsDefault", "if=carrierpigeon\n", 1, 0, false, ""},
        SettingsCase{"UnknownKeyIgnored", "colour=blue\nif=spi\n", 30, 0, false, ""},
        SettingsCase{"PortOutOfRange", "if=bt\nport=99999\n", 2, 0, false, ""},
        SettingsCase{"PortNegative", "if=bt\nport=-1\n", 2, 0, false, ""},
        SettingsCase{"PortNotANumber", "if=bt\nport=x1\n", 2, 0, false, ""},
        SettingsCase{"BothForms", "if=usbbt\n", 3, 0, false, ""},
        // A line longer than 510 characters is refused whole: its tail must
        // not read as a line of its own.
        SettingsCase{"OverlongLineRefusedWhole", "# " + std::string(520, 'x') + "if=net\nif=winusb\n", 201, 0,
                     false, ""},
        SettingsCase{"OverlongValueLine", "if=" + std::string(600, 'n') + "\n", 1, 0, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFileTest, MissingFileKeepsTheDefaults) {
  KeploFileSettings s = KeploSettingsFile::Read("/nonexistent/dir/nalto.txt");
  EXPECT_EQ(s.channel, 1);
  EXPECT_FALSE(s.portSet);
}

// The blanks around '=' and the two trailing ones are not part of the path.
TEST(SettingsFileTest, DevicePathIsTheRestOfTheLine) {
  std::istringstream in("if=bt\ndevice = /dev/rfcomm3  \n");
  KeploFileSettings s = KeploSettingsFile::Parse(in);
  EXPECT_EQ(s.channel, 2);
  EXPECT_EQ(s.devicePath, "/dev/rfcomm3");
}

// On Linux /proc/self/exe links to the running executable, so the expected folder does not depend
// on the working directory.
TEST(SettingsFileTest, DefaultPathIsBesideTheProgram) {
  std::filesystem::path p = KeploSettingsFile::DefaultPath();
  EXPECT_EQ(p.filename(), "nalto.txt");
  EXPECT_EQ(p.parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

// Gives each test its own registry root in the temporary folder, so that the user's real store is
// neither read nor changed.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("keplo-reg-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The seed can repeat between runs, so a folder left by an aborted run is cleared first;
    // OpeningAMissingKeyCreatesIt needs the file to be absent.
    std::filesystem::remove_all(dir);
    KeploRegistry::SetRootForTesting(dir);
  }
  void TearDown() override {
    KeploRegistry::SetRootForTesting({});
    std::filesystem::remove_all(dir);
  }
  // Replaces the whole store. The temporary stream closes at the end of its statement, so the text
  // is on disk before a test calls Load.
  void Write(const std::string& text) {
    std::filesystem::create_directories(KeploRegistry::DefaultFile().parent_path());
    std::ofstream(KeploRegistry::DefaultFile()) << text;
  }
  std::filesystem::path dir;
};

TEST_F(RegistryTest, TypedValuesAndWrongTypes) {
  Write(
      "# comment\nIS_Res = dword:8\nIS_PhasePts = sz:1024\nIS_LPad = dword:0x40\n"
      "IS_RPad = dword:12abc\nSBeam_Apod=dword:-3\nDbgRecordStats = dword:99999999999\n");
  KeploRegistry r(KeploRegistry::DefaultFile());
  ASSERT_TRUE(r.Load());
  std::int32_t v = -7;
  EXPECT_TRUE(r.GetDword("IS_Res", &v));
  EXPECT_EQ(v, 8);
  EXPECT_TRUE(r.GetDword("IS_LPad", &v));
  EXPECT_EQ(v, 0x40);
  EXPECT_TRUE(r.GetDword("SBeam_Apod", &v));
  EXPECT_EQ(v, -3);
  // Reset because the last successful read left -3; the final check then shows that none of the
  // four failed reads wrote to it.
  v = -7;
  EXPECT_FALSE(r.GetDword("IS_PhasePts", &v));     // text, not a number: the default stays
  EXPECT_FALSE(r.GetDword("IS_RPad", &v));         // malformed
  EXPECT_FALSE(r.GetDword("DbgRecordStats", &v));  // wider than 32 bits
  EXPECT_FALSE(r.GetDword("Missing", &v));
  EXPECT_EQ(v, -7);
}

TEST_F(RegistryTest, OpeningAMissingKeyCreatesIt) {
  const std::filesystem::path file = KeploRegistry::DefaultFile();
  EXPECT_EQ(file, dir / "Software" / "DXN" / "Velta" / "Settings");
  KeploRegistry r(file);
  // The first Load reports failure yet leaves a file behind, so the second one succeeds.
  EXPECT_FALSE(r.Load());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(r.Load());
}

}  // namespace
}  // namespace nalto
