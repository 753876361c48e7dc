/*
 * Runs the command-line tool at NALTO_TOOL_PATH as a child process and checks it from outside, by
 * exit code, printed text and the files it leaves. Most runs go through one helper that hands a
 * shell command to popen and returns the code with both streams; the interrupt case and the
 * network simulator are forked directly, because they must be signalled by process id. The fixture
 * gives each test its own path under the temporary directory, which tests pass on as output or
 * recording directory. Results are read back with JcampReader, plain streams or a byte comparison,
 * so the exit code is asserted before the files are opened.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "JcampReader.h"
#include "PeakFinder.h"
#include "PolystyreneBands.h"

namespace fs = std::filesystem;

namespace {

// Outcome of one run. The code stays -1 when no exit code could be had, a value that no real exit
// status (0 to 255) can take, so a comparison with an expected code then fails.
struct ToolRun {
  int code;
  std::string output;
};

// Runs the installed-form tool with arguments, capturing both streams.
ToolRun Nalto(const std::string& args, const std::string& env = "") {
  // The arguments go to a shell unquoted. That lets a caller add a redirection such as
  // "</dev/null", but a path with a blank in it would split into two arguments. With an
  // environment setting the command becomes "env NAME=value tool args 2>&1".
  std::string cmd =
      (env.empty() ? "" : "env " + env + " ") + std::string(NALTO_TOOL_PATH) + " " + args + " 2>&1";
  ToolRun r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  // Reading goes on until the tool closes its output, so the call blocks for the whole run. A line
  // longer than 4095 characters arrives in pieces, which the appending joins again.
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) r.output += buf.data();
  // pclose waits for the child and returns a wait status, not the exit code: on Linux an exit with
  // 3 arrives as 0x300, and WEXITSTATUS takes the 3 out of it.
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Owns the scratch directory of one test. Only the path is prepared: a test that needs the
// directory before the tool has run must create it itself.
class NaltoToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the test name keeps the
    // tests of one program apart.
    dir = fs::temp_directory_path() / ("nalto_tool_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; a path that does not
    // exist is no error here.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// Checks the default absorbance output from end to end: the set of files, the header labels, and
// the film's known bands both in the spectrum read back and in the printed table.
TEST_F(NaltoToolTest, CollectWritesSpectraPictureAndPeakTableOfThePolystyreneFilm) {
  ToolRun r = Nalto("collect --sample polystyrene --coadds 2 -q --native binary --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.output;
  for (const char* f : {"background.jdx", "sample.jdx", "absorbance.jdx", "background.csv", "absorbance.csv",
                        "spectrum.png", "background.bin", "absorbance.bin"})
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  std::ifstream png(dir / "spectrum.png", std::ios::binary);
  // A PNG file starts with an 8-byte signature whose letters stand at positions 1 to 3, after one
  // non-text byte. The zero fill makes a missing or short file fail the comparison.
  char sig[8] = {};
  png.read(sig, 8);
  EXPECT_EQ(std::string(sig + 1, 3), "PNG");

  JcampReader::Result jd = JcampReader::ReadFile((dir / "absorbance.jdx").string());
  ASSERT_EQ(jd.error, "");
  // Only where the background carries energy, and the header says so.
  EXPECT_GT(std::min(jd.spectrum.firstX, jd.spectrum.lastX), 400.0);
  EXPECT_LT(std::max(jd.spectrum.firstX, jd.spectrum.lastX), 4000.0);
  EXPECT_NE(jd.labels.count("$USEFULRANGE"), 0u);
  EXPECT_NE(jd.labels.at("OWNER"), "public domain");
  EXPECT_EQ(jd.labels.at("JCAMPDX"), "4.24");
  EXPECT_EQ(jd.labels.at("XUNITS"), "1/CM");
  EXPECT_EQ(jd.spectrum.kind, SpectrumData::Kind::Absorbance);
  // The step may be negative, as the axis can run from high to low wavenumbers; for the same
  // reason the range checks above take the smaller and larger end.
  const double spacing = std::fabs(jd.spectrum.DeltaX());
  auto peaks = PeakFinder::Find(jd.spectrum, 650, 3800, 0.005, true, 40);
  for (double band : kPolystyreneBands) {
    bool found = false;
    // A band counts as found when some peak lies no further than one data point from it, so the
    // tolerance follows the spacing of the file.
    for (const auto& p : peaks) found = found || std::fabs(p.x - band) <= spacing;
    EXPECT_TRUE(found) << band;
    // The printed table names every reference band.
    char ref[16];
    // The two blanks and the opening bracket are part of the match, so 906.7 is looked up as "
    // 906.7 (" and cannot be found inside a longer number.
    std::snprintf(ref, sizeof ref, "  %.1f (", band);
    EXPECT_NE(r.output.find(ref), std::string::npos) << band << "\n" << r.output;
  }
}

// Transmittance: the bands are the minima, the files hold fractions and
// say so; --full-range keeps the whole axis; an SVG picture keeps its texts
// as text.
TEST_F(NaltoToolTest, TransmittanceFullRangeAndSvgText) {
  // The picture goes into the output directory itself. The tool does not create a missing parent
  // for a picture, as the error cases further down show.
  const std::string svg = (dir / "t.svg").string();
  ToolRun r = Nalto("collect --sample polystyrene --coadds 1 -q --y transmittance --full-range --picture " +
                    svg + " --out " + dir.string());
  ASSERT_EQ(r.code, 0) << r.output;
  for (double band : {1601.2, 1028.3, 906.7}) {
    char ref[16];
    std::snprintf(ref, sizeof ref, "  %.1f (", band);
    EXPECT_NE(r.output.find(ref), std::string::npos) << band << "\n" << r.output;
  }
  JcampReader::Result jd = JcampReader::ReadFile((dir / "transmittance.jdx").string());
  ASSERT_EQ(jd.error, "");
  EXPECT_EQ(jd.labels.at("YUNITS"), "TRANSMITTANCE");
  // The counterpart of the default run, where the axis is cut and this label is present: with the
  // whole axis kept, the label must be absent and the axis must reach below 1 cm-1.
  EXPECT_EQ(jd.labels.count("$USEFULRANGE"), 0u);
  EXPECT_LT(std::min(jd.spectrum.firstX, jd.spectrum.lastX), 1.0);
  const SpectrumData inside = jd.spectrum.Cut(1000, 2000);
  // The margins leave room for noise around 0 and 1, while values in percent would soon exceed
  // 1.05. The assertion stops at the first bad point instead of reporting hundreds.
  for (double t : inside.y) ASSERT_TRUE(t >= -0.01 && t <= 1.05) << t;
  std::ifstream csv(dir / "transmittance.csv");
  std::string header;
  std::getline(csv, header);
  EXPECT_EQ(header, "wavenumber_cm-1,transmittance_fraction");
  std::ifstream pic(svg);
  std::string text((std::istreambuf_iterator<char>(pic)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(">Wavenumber (cm-1)</text>"), std::string::npos);
  EXPECT_NE(text.find(">Transmittance (fraction, 1 = 100 %)</text>"), std::string::npos);
}

// Peaks (cm-1) of a peak table the tool printed.
std::vector<double> TablePeaks(const std::string& out) {
  std::vector<double> x;
  // The text must contain "Peak table": otherwise find returns npos and substr throws. The two
  // reads below drop the title line and the line under it.
  std::istringstream in(out.substr(out.find("Peak table")));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    double v = 0;
    // Only the first number of a line is taken, and lines that do not start with a number are
    // passed over. Any later line that does start with one would count as a peak.
    if (std::sscanf(line.c_str(), " %lf", &v) == 1) x.push_back(v);
  }
  return x;
}

// A recording of the emulator plays back as it was measured: the same
// bands at the same positions as the live run (not shifted by another
// instrument's laser and filter settings), with the coadd count and the
// resolution asked for, and scan numbers in `watch`.
TEST_F(NaltoToolTest, RecordedScansPlayBackAsMeasured) {
  const std::string rec = (dir / "rec").string();
  ToolRun r = Nalto("record --sample polystyrene --count 2 --out " + rec);
  ASSERT_EQ(r.code, 0) << r.output;
  // File numbers start at 0, so a count of 2 ends with number 0001.
  for (const char* f : {"background0000_Raw.bin", "background0001_Raw.bin", "sample0001_Raw.bin",
                        "backgroundsettings.txt", "samplesettings.txt"})
    EXPECT_TRUE(fs::exists(dir / "rec" / f)) << f;
  ToolRun live = Nalto("collect --sample polystyrene --coadds 2 -q --out " + (dir / "live").string());
  ToolRun played = Nalto("collect --playback " + rec + " --coadds 2 -q --out " + (dir / "played").string());
  ASSERT_EQ(live.code, 0) << live.output;
  ASSERT_EQ(played.code, 0) << played.output;
  const std::vector<double> a = TablePeaks(live.output), b = TablePeaks(played.output);
  JcampReader::Result jd = JcampReader::ReadFile((dir / "played" / "absorbance.jdx").string());
  ASSERT_EQ(jd.error, "");
  const double spacing = std::fabs(jd.spectrum.DeltaX());
  // Guards against a nearly empty table before single bands are looked up in it.
  ASSERT_GE(a.size(), 15u);
  for (double band : kPolystyreneBands) {
    auto nearest = [&](const std::vector<double>& v) {
      // The start value lies far from any band, so an empty list returns 1e9 and fails the check.
      // For band 1601.2 and peaks at 1583 and 1601 the distances are 18.2 and 0.2, and 1601 is
      // returned.
      double best = 1e9;
      for (double x : v)
        if (std::fabs(x - band) < std::fabs(best - band)) best = x;
      return best;
    };
    EXPECT_NEAR(nearest(a), band, spacing) << live.output;
    // Playback is held against the live run rather than the reference, so a shift that playback
    // alone brings in shows up here.
    EXPECT_NEAR(nearest(b), nearest(a), spacing) << band << "\n" << played.output;
  }
  // Options are honoured, not ignored.
  ToolRun coarse = Nalto("collect --playback " + rec + " --coadds 3 --resolution 16 -q --out " +
                         (dir / "coarse").string());
  ASSERT_EQ(coarse.code, 0) << coarse.output;
  // The recording was made with a count of 2, yet three coadds must succeed and be reported as
  // three.
  EXPECT_NE(coarse.output.find("resolution 16 cm-1, 3 scans coadded"), std::string::npos) << coarse.output;
  ToolRun w = Nalto("watch --playback " + rec + " --count 2");
  ASSERT_EQ(w.code, 0) << w.output;
  // A -1 in the padded number column would mean that a played scan came without its number.
  EXPECT_EQ(w.output.find("     -1 "), std::string::npos) << w.output;
}

// Every refusal comes before any collection (the tool ends at once), with
// its reason and the code the README lists.
TEST_F(NaltoToolTest, ErrorsAreClearImmediateAndCoded) {
  // One refused command line, the exit code it must give and a piece of the message. In the table
  // below, 1 stands for bad arguments, 2 for an output directory that cannot be made, 3 for a
  // recording that cannot be read and 4 for a file that cannot be written.
  struct Case {
    std::string args;
    int code;
    std::string text;
  };
  // Nothing creates this path, so opening a recording there must fail, and the message must name
  // the first file looked for.
  const std::string missing = (dir / "none").string();
  for (const Case& c :
       {Case{"collect --sample marble", 1, "marble"}, Case{"", 1, "subcommand"},
        Case{"collect --frobnicate", 1, "frobnicate"},
        Case{"collect -q --picture " + (dir / "x.jpg").string(), 1, "must end in .png or .svg"},
        Case{"watch --count -5", 1, "--count"}, Case{"collect -q --resolution 3", 1, "--resolution"},
        Case{"collect -q --resolution 2 --out " + dir.string(), 1,
             "resolution 2 cm-1 needs 8192 interferogram points right of the centerburst, but the "
             "emulated instrument delivers"},
        Case{"collect -q --playback " + missing + " --out " + dir.string(), 3,
             "playback file " + missing + "/background0000_Raw.bin: No such file or directory"},
        Case{"info --playback " + missing + " --playback-base scan", 3,
             missing + "/scan0000_Raw.bin: No such file"},
        Case{"collect -q --out /proc/no/such", 2, "nalto: error: cannot create the output directory"},
        Case{"collect -q --out " + dir.string() + " --picture " + (dir / "no" / "p.svg").string(), 4,
             "cannot write " + (dir / "no" / "p.svg").string() + ": No such file or directory"}}) {
    ToolRun r = Nalto(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
  }
  ToolRun v = Nalto("--version");
  EXPECT_EQ(v.code, 0);
  // rfind with start position 0 can match only at the very beginning, so this tests that the
  // output starts with the name.
  EXPECT_EQ(v.output.rfind("nalto ", 0), 0u) << v.output;
  // The help names every accepted resolution and what 0 means.
  ToolRun h = Nalto("collect --help");
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.output.find("1, 2, 4, 8 or 16"), std::string::npos) << h.output;
  EXPECT_NE(h.output.find("0 for the instrument's own setting"), std::string::npos) << h.output;
}

// Ctrl-C stops the collection cleanly: exit 130, and no result file, whole
// or partial, is left behind.
TEST_F(NaltoToolTest, InterruptStopsCleanlyWithCode130) {
  fs::create_directories(dir);
  // Forked here instead of going through the helper, because popen does not give the process id
  // that the signal must be sent to.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // execl returns only when it fails. The child then leaves through _exit, so that it neither
    // runs on into the remaining tests nor flushes output buffers copied from the parent.
    const std::string out = (dir / "out").string();
    ::execl(NALTO_TOOL_PATH, "nalto", "collect", "-q", "--coadds", "50", "--out", out.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(1500 * 1000);  // inside the background collect
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The tool must catch the signal and exit by itself; a process killed by SIGINT would have no
  // exit code at all. 130 is the usual 128 plus the signal number 2.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // is_empty throws when the directory does not exist, so this also needs the tool to have created
  // it before the interrupt.
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

#ifdef NALTO_SIM_PATH
// A network instrument (the simulator on loopback) drops its link in the
// middle of the background: the progress line shows the loss and the
// return, and the collection goes on to the spectrum.
TEST_F(NaltoToolTest, CollectOverTheNetworkSurvivesADroppedLink) {
  fs::create_directories(dir);
  // Carries the simulator's standard output. Its first line gives the address to connect to, which
  // is not known beforehand because port 0 leaves the choice to the system.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t sim = ::fork();
  ASSERT_GE(sim, 0);
  if (sim == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(NALTO_SIM_PATH, "nalto-sim", "tcp", "--port", "0", "--sample", "polystyrene", "--drop-after", "1",
            "--down", "1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's copy of the write end has to be closed by now. Otherwise a simulator that ends
  // without printing would never give an end of file, and the read below would hang.
  FILE* first = ::fdopen(out[0], "r");
  char line[128] = {};
  const bool gotAddress = first && std::fgets(line, sizeof line, first);
  // The line end must go, since the address is pasted into the middle of a shell command, where a
  // line break would end the command early.
  std::string address = line;
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  ToolRun r{-1, {}};
  if (gotAddress)
    r = Nalto("collect --connect tcp:" + address + " --coadds 2 --out " + (dir / "out").string() +
              " </dev/null");
  ::kill(sim, SIGTERM);
  ::waitpid(sim, nullptr, 0);
  // The read end stays open until the simulator is gone, so that its later prints do not hit a
  // closed pipe. The assertions come last because a failed one returns at once and would leave the
  // simulator running.
  if (first) std::fclose(first);
  ASSERT_TRUE(gotAddress);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("link lost, waiting for the instrument"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("link regained"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(dir / "out" / "absorbance.jdx"));
}
#endif

// Runs without --connect, which reaches the emulated instrument. The blanks in the expected lines
// belong to the match, so the column layout is checked along with the values.
TEST_F(NaltoToolTest, InfoShowsIdentityAndSettings) {
  ToolRun r = Nalto("info");
  ASSERT_EQ(r.code, 0) << r.output;
  // In words and units, not key names.
  for (const char* line :
       {"Name                       Emulator_1", "Firmware version           2.01",
        "Laser wavenumber           7630.000 cm-1", "Sub-fields                 2, 4, 2",
        "Resolution                 4 cm-1 (4096 points)", "First battery              none attached",
        "IR source                  2.71 V, 0.55 A", "External sensor 2          no sensor",
        "CPU board                  48.6 degC"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  // The raw settings keys must not show through in the listing.
  EXPECT_EQ(r.output.find("SYSKEY_"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Vector path      "), std::string::npos) << r.output;
}

// NALTO_VECTOR_PATH narrows the vector paths the processing uses, never
// past what the processor has; a value naming no path changes nothing.
TEST_F(NaltoToolTest, VectorPathCapFromTheEnvironment) {
  // Returns what follows the tag on its line. With the 17-character tag at 100 and the line end at
  // 121, the length is 121 - 100 - 17 = 4, as for "sse2". Without the tag a readable marker comes
  // back, which fails the comparisons with path names.
  auto pathLine = [](const std::string& env) {
    ToolRun r = Nalto("info", env);
    EXPECT_EQ(r.code, 0) << env << "\n" << r.output;
    const std::string tag = "Vector path      ";
    const std::size_t at = r.output.find(tag);
    if (at == std::string::npos) return std::string("(missing)");
    return r.output.substr(at + tag.size(), r.output.find('\n', at) - at - tag.size());
  };
  // The run without a cap is the yardstick for the others. The child inherits the environment, so
  // the variable must not already be set where the tests run.
  const std::string widest = pathLine("");
  EXPECT_TRUE(widest == "plain" || widest == "sse2" || widest == "avx2") << widest;
  EXPECT_EQ(pathLine("NALTO_VECTOR_PATH=plain"), "plain");
  const std::string sse2 = pathLine("NALTO_VECTOR_PATH=sse2");
  // The cap only lowers: an avx2 machine drops to sse2, an sse2 machine stays as it is, and a
  // plain one stays plain.
  EXPECT_EQ(sse2, widest == "avx2" ? "sse2" : widest);
  EXPECT_EQ(pathLine("NALTO_VECTOR_PATH=avx512"), widest);
}

}  // namespace

// No USB instrument is attached to the machines the tests run on.
TEST_F(NaltoToolTest, UsbInstrumentsListedAndAskedFor) {
  ToolRun d = Nalto("devices");
  EXPECT_EQ(d.code, 0) << d.output;
  EXPECT_NE(d.output.find("no USB instrument found"), std::string::npos) << d.output;
  // A well-formed address that nobody answers gives code 3, with the address repeated in the
  // message; an incomplete one, such as serial without a device, is an argument error with code 1.
  struct Case {
    std::string args;
    int code;
    std::string text;
  };
  for (const Case& c :
       {Case{"info --connect usb", 3, "cannot connect to the USB instrument (code"},
        Case{"info --connect usb:usb:9-9", 3, "cannot connect to the USB instrument at usb:9-9"},
        Case{"info --connect tcp:127.0.0.1:1", 3, "cannot connect to the network instrument at 127.0.0.1:1"},
        Case{"info --connect serial:/nonexistent/tty", 3,
             "cannot connect to the serial instrument at /nonexistent/tty"},
        Case{"info --connect serial", 1, "must be emulator, playback:DIR, tcp:HOST[:PORT]"}}) {
    ToolRun r = Nalto(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
  }
}

namespace {

// The file's bytes; for JCAMP-DX files without the line of the time they
// were written.
std::string FileBytes(const fs::path& p) {
  // A file that cannot be opened yields an empty string, so two missing files would compare equal.
  // Compare the name lists first where that matters.
  std::ifstream f(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (p.extension() == ".jdx") {
    const std::size_t at = text.find("##LONGDATE=");
    // Erases up to and including the line end: a label at 50 with its line end at 75 gives 75 + 1
    // - 50 = 26 characters. Without a line end, npos + 1 wraps to 0 and the count becomes huge,
    // which erases to the end of the text.
    if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
  }
  return text;
}

// The names of the files in a directory.
std::vector<std::string> FileNames(const fs::path& d) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted to make two lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Reprocessing a recorded series gives, group by group, the files a live
// collection of the played series gives with the same settings, byte for
// byte (the JCAMP-DX files apart from the time they were written).
TEST_F(NaltoToolTest, ReprocessWritesTheFilesOfTheLiveCollection) {
  const fs::path rec = dir / "rec";
  ToolRun r = Nalto("record --sample polystyrene --count 6 --out " + rec.string());
  ASSERT_EQ(r.code, 0) << r.output;
  // The group is the number of the reprocessed collection to compare, and first is the recorded
  // file at which the live playback starts. They must agree: group 1 of 3 coadds starts at file 1
  // * 3 = 3.
  struct Case {
    std::string settings;
    int group;
    int first;
  };
  for (const Case& c :
       {Case{"--coadds 3", 1, 3}, Case{"--coadds 2 --resolution 8 --apodization hann", 0, 0},
        Case{"--coadds 3 --zero-fill 1 --offset-correction mean --phase-apodization boxcar", 0, 0},
        Case{"--coadds 4 --resolution 16 --y transmittance --native binary --native text", 0, 0}}) {
    const fs::path live = dir / "live", again = dir / "again";
    // Both directories are emptied for each case, since the settings change which files are
    // written and leftovers would upset the comparison of names.
    fs::remove_all(live);
    fs::remove_all(again);
    ToolRun l = Nalto("collect -q --playback " + rec.string() + " --first " + std::to_string(c.first) + " " +
                      c.settings + " --out " + live.string());
    ASSERT_EQ(l.code, 0) << c.settings << "\n" << l.output;
    ToolRun p =
        Nalto("reprocess " + rec.string() + " --workers 2 " + c.settings + " --out " + again.string());
    ASSERT_EQ(p.code, 0) << c.settings << "\n" << p.output;
    char group[8];
    std::snprintf(group, sizeof group, "%04d", c.group);
    const fs::path mine = again / group;
    // Checked before the contents, so that a missing or an extra file is reported as such and the
    // loop below finds a partner for each name.
    ASSERT_EQ(FileNames(mine), FileNames(live)) << c.settings;
    for (const std::string& f : FileNames(live))
      EXPECT_TRUE(FileBytes(live / f) == FileBytes(mine / f)) << c.settings << ": " << f << " differs";
  }
  // The groups of one run do not hang on the worker count.
  ToolRun one = Nalto("reprocess " + rec.string() + " -j 1 -n 2 -q --out " + (dir / "one").string());
  ToolRun four = Nalto("reprocess " + rec.string() + " -j 4 -n 2 -q --out " + (dir / "four").string());
  ASSERT_EQ(one.code, 0) << one.output;
  ASSERT_EQ(four.code, 0) << four.output;
  // Six recorded scans in groups of two make three collections, 0000 to 0002.
  EXPECT_NE(one.output.find("Wrote 3 collections of 2 scans each"), std::string::npos) << one.output;
  for (const char* g : {"0000", "0001", "0002"})
    for (const std::string& f : FileNames(dir / "one" / g))
      EXPECT_TRUE(FileBytes(dir / "one" / g / f) == FileBytes(dir / "four" / g / f)) << g << "/" << f;
  // The collections are written side by side: one that cannot be written
  // ends the run with its reason and code, reported after the collections
  // before it and before none after it.
  const fs::path blocked = dir / "blocked";
  // A directory standing where a result file belongs makes writing that file fail for any user,
  // which permission bits would not do for root.
  fs::create_directories(blocked / "0001" / "absorbance.jdx");
  ToolRun b = Nalto("reprocess " + rec.string() + " -j 4 -n 2 --out " + blocked.string());
  EXPECT_EQ(b.code, 4) << b.output;
  EXPECT_NE(b.output.find("cannot write " + (blocked / "0001" / "absorbance.jdx").string()),
            std::string::npos)
      << b.output;
  EXPECT_NE(b.output.find("0000: background from file 0"), std::string::npos) << b.output;
  EXPECT_EQ(b.output.find("0001: background"), std::string::npos) << b.output;
  // With four workers the third collection may already have been worked on when the second fails,
  // but it must not be reported.
  EXPECT_EQ(b.output.find("0002: background"), std::string::npos) << b.output;
  EXPECT_EQ(b.output.find("Wrote"), std::string::npos) << b.output;
  EXPECT_TRUE(FileBytes(blocked / "0000" / "absorbance.csv") ==
              FileBytes(dir / "four" / "0000" / "absorbance.csv"));
}

// A series that is missing, damaged or cannot give the settings is refused
// with its reason and the code the README lists, and nothing is written.
TEST_F(NaltoToolTest, ReprocessRefusesBadSeriesAndSettings) {
  const fs::path rec = dir / "rec";
  ToolRun r = Nalto("record --count 2 --out " + rec.string());
  ASSERT_EQ(r.code, 0) << r.output;
  const fs::path broken = dir / "broken", badSettings = dir / "badsettings";
  fs::copy(rec, broken);
  fs::copy(rec, badSettings);
  // Cuts one sample file short while the rest of the series stays whole, so the refusal has to
  // name this file.
  fs::resize_file(broken / "sample0001_Raw.bin", 100);
  std::ofstream(badSettings / "backgroundsettings.txt") << "MKEY_GEN_RES=four\n";
  const std::string out = " --out " + (dir / "out").string();
  struct Case {
    std::string args;
    int code;
    std::string text;
  };
  for (const Case& c :
       {Case{"reprocess " + (dir / "none").string() + out, 3, "none/background0000_Raw.bin: No such file"},
        Case{"reprocess " + broken.string() + out, 3, "sample0001_Raw.bin is not a readable raw scan"},
        Case{"reprocess " + badSettings.string() + out, 3, "backgroundsettings.txt: line 1"},
        Case{"reprocess " + rec.string() + " --resolution 1" + out, 1,
             "resolution 1 cm-1 needs 16384 interferogram points right of the centerburst, but the recording "
             "has"},
        Case{"reprocess " + rec.string() + " --zero-fill 3" + out, 1, "--zero-fill"},
        Case{"reprocess " + rec.string() + " --apodization gauss" + out, 1, "--apodization"},
        Case{"reprocess " + rec.string() + " --workers 300" + out, 1, "--workers"},
        Case{"reprocess" + out, 1, "dir is required"}}) {
    ToolRun t = Nalto(c.args);
    EXPECT_EQ(t.code, c.code) << c.args << "\n" << t.output;
    EXPECT_NE(t.output.find(c.text), std::string::npos) << c.args << "\n" << t.output;
    // All cases share one output directory, so a file written by one of them would make the
    // following ones fail too; the first failure is the one to look at.
    EXPECT_FALSE(fs::exists(dir / "out" / "0000" / "absorbance.csv")) << c.args;
  }
  ToolRun h = Nalto("reprocess --help");
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.output.find("--workers"), std::string::npos) << h.output;
}
