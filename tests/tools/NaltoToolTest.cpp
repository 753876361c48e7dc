#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "JcampReader.h"
#include "PeakFinder.h"
#include "PolystyreneBands.h"

namespace fs = std::filesystem;

namespace {

struct ToolRun {
  int code;
  std::string output;
};

// Runs the installed-form tool with arguments, capturing both streams.
ToolRun Nalto(const std::string& args, const std::string& env = "") {
  std::string cmd = (env.empty() ? "" : "env " + env + " ") + std::string(NALTO_TOOL_PATH) + " " + args + " 2>&1";
  ToolRun r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) r.output += buf.data();
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class NaltoToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("nalto_tool_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(NaltoToolTest, CollectWritesSpectraPictureAndPeakTableOfThePolystyreneFilm) {
  ToolRun r = Nalto("collect --sample polystyrene --coadds 2 -q --native binary --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.output;
  for (const char* f : {"background.jdx", "sample.jdx", "absorbance.jdx", "background.csv", "absorbance.csv",
                        "spectrum.png", "background.bin", "absorbance.bin"})
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  std::ifstream png(dir / "spectrum.png", std::ios::binary);
  char sig[8] = {};
  png.read(sig, 8);
  EXPECT_EQ(std::string(sig + 1, 3), "PNG");

  JcampReader::Result jd = JcampReader::ReadFile((dir / "absorbance.jdx").string());
  ASSERT_EQ(jd.error, "");
  EXPECT_EQ(jd.labels.at("JCAMPDX"), "4.24");
  EXPECT_EQ(jd.labels.at("XUNITS"), "1/CM");
  EXPECT_EQ(jd.spectrum.kind, SpectrumData::Kind::Absorbance);
  const double spacing = std::fabs(jd.spectrum.DeltaX());
  auto peaks = PeakFinder::Find(jd.spectrum, 650, 3800, 0.005, true, 40);
  for (double band : kPolystyreneBands) {
    bool found = false;
    for (const auto& p : peaks) found = found || std::fabs(p.x - band) <= spacing;
    EXPECT_TRUE(found) << band;
    // The printed table names every reference band.
    char ref[16];
    std::snprintf(ref, sizeof ref, "  %.1f (", band);
    EXPECT_NE(r.output.find(ref), std::string::npos) << band << "\n" << r.output;
  }
}

TEST_F(NaltoToolTest, ErrorsAreClearWithNonZeroCodes) {
  struct Case { std::string args; int code; std::string text; };
  for (const Case& c : {Case{"collect --sample marble", 105, "marble"},
                        Case{"collect -q --playback " + (dir / "none").string() + " --out " + dir.string(), 5,
                             "nalto: error: background"},
                        Case{"collect -q --out /proc/no/such", 2, "nalto: error: cannot create the output directory"},
                        Case{"", 106, "subcommand"}}) {
    ToolRun r = Nalto(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
  }
}

TEST_F(NaltoToolTest, InfoShowsIdentityAndSettings) {
  ToolRun r = Nalto("info");
  ASSERT_EQ(r.code, 0) << r.output;
  // In words and units, not key names.
  for (const char* line : {"Name                       Emulator_1", "Firmware version           2.01",
                           "Laser wavenumber           7630.000 cm-1", "Sub-fields                 2, 4, 2",
                           "Resolution                 4 cm-1 (4096 points)", "First battery              none attached",
                           "IR source                  2.71 V, 0.55 A", "External sensor 2          no sensor",
                           "CPU board                  48.6 degC"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  EXPECT_EQ(r.output.find("SYSKEY_"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Vector path      "), std::string::npos) << r.output;
}

// NALTO_VECTOR_PATH narrows the vector paths the processing uses, never
// past what the processor has; a value naming no path changes nothing.
TEST_F(NaltoToolTest, VectorPathCapFromTheEnvironment) {
  auto pathLine = [](const std::string& env) {
    ToolRun r = Nalto("info", env);
    EXPECT_EQ(r.code, 0) << env << "\n" << r.output;
    const std::string tag = "Vector path      ";
    const std::size_t at = r.output.find(tag);
    if (at == std::string::npos) return std::string("(missing)");
    return r.output.substr(at + tag.size(), r.output.find('\n', at) - at - tag.size());
  };
  const std::string widest = pathLine("");
  EXPECT_TRUE(widest == "plain" || widest == "sse2" || widest == "avx2") << widest;
  EXPECT_EQ(pathLine("NALTO_VECTOR_PATH=plain"), "plain");
  const std::string sse2 = pathLine("NALTO_VECTOR_PATH=sse2");
  EXPECT_EQ(sse2, widest == "avx2" ? "sse2" : widest);
  EXPECT_EQ(pathLine("NALTO_VECTOR_PATH=avx512"), widest);
}

}  // namespace
