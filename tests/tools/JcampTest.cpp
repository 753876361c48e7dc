/*
 * Tests the JCAMP-DX writer and reader, the peak finder, the energy range and cut of a spectrum,
 * and file replacement through AtomicFile. Spectra with two bands of known place and height let
 * the expected values be worked out by hand. Writer output is fed straight to the reader through
 * string streams, and damaged input is made by editing a good text. The last test works on disk,
 * in a directory named after the process ID that it removes at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>
#include <string>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "AtomicFile.h"
#include "JcampReader.h"
#include "JcampWriter.h"
#include "PeakFinder.h"

namespace {

// A baseline of 0.05 with Gaussian bands of height 0.8 at 1601.2 and 0.3 at 3060. The axis
// descends; with 1867 points the step is 3598 / 1866 = 1.93, so the points nearest the first band
// lie at 1602.26 and 1600.33, neither on its centre.
SpectrumData Synthetic(std::size_t n, SpectrumData::Kind kind) {
  SpectrumData s;
  s.kind = kind;
  s.title = "synthetic";
  s.firstX = 3999.0;
  s.lastX = 401.0;
  s.resolution = 4;
  s.y.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = s.XAt(i);
    s.y[i] = 0.05 + 0.8 * std::exp(-std::pow((x - 1601.2) / 3.0, 2)) +
             0.3 * std::exp(-std::pow((x - 3060.0) / 6.0, 2));
  }
  return s;
}

TEST(JcampTest, WrittenFileFollowsTheLabelledFormAndReadsBack) {
  const SpectrumData s = Synthetic(1867, SpectrumData::Kind::Absorbance);
  std::ostringstream out;
  JcampWriter::Info info;
  info.date = "2026/12/20";
  info.time = "12:00:00";
  ASSERT_EQ(JcampWriter::Write(out, s, info), 0);
  const std::string text = out.str();
  // Required labels in order, CR LF line ends, lines of at most 80 characters.
  const char* labels[] = {"##TITLE=synthetic\r\n",
                          "##JCAMP-DX=4.24\r\n",
                          "##DATA TYPE=INFRARED SPECTRUM\r\n",
                          "##XUNITS=1/CM\r\n",
                          "##YUNITS=ABSORBANCE\r\n",
                          "##NPOINTS=1867\r\n",
                          "##XYDATA=(X++(Y..Y))\r\n",
                          "##END=\r\n"};
  std::size_t pos = 0;
  for (const char* l : labels) {
    std::size_t at = text.find(l, pos);
    ASSERT_NE(at, std::string::npos) << l;
    // The next search starts at this label, so labels in the wrong order fail even if all are
    // present.
    pos = at;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\r');
    // getline removes the LF but leaves the CR, hence 81 for a line of 80 characters.
    EXPECT_LE(line.size(), 81u) << line;
  }
  std::istringstream in(text);
  JcampReader::Result r = JcampReader::Read(in);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.spectrum.y.size(), s.y.size());
  EXPECT_DOUBLE_EQ(r.spectrum.firstX, s.firstX);
  EXPECT_DOUBLE_EQ(r.spectrum.lastX, s.lastX);
  EXPECT_EQ(r.spectrum.kind, SpectrumData::Kind::Absorbance);
  // Y values are stored as multiples of YFACTOR, so reading back is exact only to that step, which
  // serves as the tolerance.
  double yf = std::stod(r.labels.at("YFACTOR"));
  for (std::size_t i = 0; i < s.y.size(); ++i) ASSERT_NEAR(r.spectrum.y[i], s.y[i], yf) << i;
}

TEST(JcampTest, ReaderRefusesDamagedFiles) {
  const SpectrumData s = Synthetic(50, SpectrumData::Kind::Transmittance);
  std::ostringstream out;
  ASSERT_EQ(JcampWriter::Write(out, s, JcampWriter::Info{}), 0);
  const std::string good = out.str();
  struct Case {
    std::string name, text;
  };
  std::string noEnd = good.substr(0, good.find("##END="));
  // One Y value of the first data line made unreadable; the point count stays right.
  std::string badNumber = good;
  // The 2 skips the CR LF after the ##XYDATA label. The first blank in the data line ends its X
  // value, so y0 below is where the first Y value starts.
  const std::size_t row = badNumber.find("\r\n", badNumber.find("##XYDATA=")) + 2;
  const std::size_t y0 = badNumber.find(' ', row) + 1;
  badNumber.replace(y0, badNumber.find(' ', y0) - y0, "12x4");
  std::string wrongCount = good;
  // 12 is the length of "##NPOINTS=50", so the line end after it stays in place.
  wrongCount.replace(wrongCount.find("##NPOINTS=50"), 12, "##NPOINTS=51");
  std::vector<Case> cases = {Case{"missing end", noEnd}, Case{"bad number", badNumber},
                             Case{"wrong count", wrongCount}, Case{"empty", ""}};
  // Point counts that are no count at all are refused before any use.
  for (const char* count : {"-900", "nan", "inf", "1e300", "-0.5", "50.5"}) {
    std::string t = good;
    t.replace(t.find("##NPOINTS=50"), 12, std::string("##NPOINTS=") + count);
    cases.push_back(Case{std::string("NPOINTS ") + count, t});
  }
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    EXPECT_NE(JcampReader::Read(in).error, "") << c.name;
  }
  std::ostringstream empty;
  // A spectrum without points is refused by the writer.
  EXPECT_EQ(JcampWriter::Write(empty, SpectrumData{}, JcampWriter::Info{}), -1);
}

TEST(PeakFinderTest, FindsBandsToAFractionOfAPointAndDipsInTransmittance) {
  SpectrumData s = Synthetic(1867, SpectrumData::Kind::Absorbance);
  auto peaks = PeakFinder::Find(s, 650, 3900, 0.05, true, 10);
  ASSERT_EQ(peaks.size(), 2u);
  // The nearest point is 0.87 away from 1601.2, so a tolerance of 0.3 can only be met by
  // interpolating between points.
  EXPECT_NEAR(peaks[0].x, 1601.2, 0.3);
  EXPECT_NEAR(peaks[1].x, 3060.0, 0.3);
  // Transmittance is 10^-A, which turns bands into dips: the baseline 0.05 becomes 0.89 and the
  // top of the first band, 0.85, becomes 0.14, hence the limit of 0.2 below.
  for (double& y : s.y) y = std::pow(10.0, -y);
  s.kind = SpectrumData::Kind::Transmittance;
  peaks = PeakFinder::Find(s, 650, 3900, 0.05, true, 10);
  ASSERT_GE(peaks.size(), 1u);
  EXPECT_NEAR(peaks[0].x, 1601.2, 0.3);
  EXPECT_LT(peaks[0].height, 0.2);
  EXPECT_TRUE(PeakFinder::Find(SpectrumData{}, 0, 5000, 0.1, true, 5).empty());
}

// A transmittance spectrum whose ratio runs wild outside the range the
// background lights (values of hundreds): its bands are the minima inside
// the range, all of them, with their depths as prominences.
TEST(PeakFinderTest, TransmittanceBandsAreMinimaInsideTheRange) {
  SpectrumData s = Synthetic(1867, SpectrumData::Kind::Absorbance);
  for (double& y : s.y) y = std::pow(10.0, -y);
  s.kind = SpectrumData::Kind::Transmittance;
  // The disturbance swings between 0 and 550 about every 21 points. Its minima near 0 go deeper
  // than the real dips, so they would show up if points outside 650 to 3700 were searched.
  for (std::size_t i = 0; i < s.y.size(); ++i)
    if (s.XAt(i) > 3800 || s.XAt(i) < 500) s.y[i] = 275.0 * (1.0 + std::sin(0.3 * static_cast<double>(i)));
  const auto peaks = PeakFinder::Find(s, 650, 3700, 0.05, true, 10);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_NEAR(peaks[0].x, 1601.2, 0.3);
  EXPECT_NEAR(peaks[1].x, 3060.0, 0.3);
  // The lowest sampled value is about 0.164, but 10^-0.85 is 0.141. The tolerance of 0.01
  // therefore demands the height of the interpolated minimum, not that of the nearest point.
  EXPECT_NEAR(peaks[0].height, std::pow(10.0, -0.85), 0.01);
  EXPECT_NEAR(peaks[0].prominence, std::pow(10.0, -0.05) - std::pow(10.0, -0.85), 0.03);
}

TEST(PeakFinderTest, BandWithoutLightInTheSampleBeamIsSaturated) {
  const SpectrumData spec = Synthetic(1867, SpectrumData::Kind::Absorbance);
  SpectrumData beam = spec;
  beam.kind = SpectrumData::Kind::SingleBeam;
  for (std::size_t i = 0; i < beam.y.size(); ++i) {
    const double x = beam.XAt(i);
    // Just the two points at 1602.26 and 1600.33 are within 2 of the band centre, so the dark
    // stretch is two points wide.
    beam.y[i] = std::fabs(x - 1601.2) < 2.0 ? -3.0 : 1000.0;  // no light left at 1601
  }
  auto peaks = PeakFinder::Find(spec, 650, 3900, 0.05, true, 10);
  ASSERT_EQ(peaks.size(), 2u);
  // The marks are set in the existing peaks. The beam is -3 at the first band, below the 4.0
  // passed here, and 1000 at the second.
  PeakFinder::MarkSaturated(peaks, beam, 4.0);
  EXPECT_TRUE(peaks[0].saturated);
  EXPECT_FALSE(peaks[1].saturated);
}

// The energy range is the run of points around the beam's peak above the
// fraction: neither the transform's spike at 0 cm-1 nor a second island
// beyond a gap belongs to it.
TEST(SpectrumDataTest, EnergyRangeAndCut) {
  SpectrumData b;
  b.firstX = 0;
  b.lastX = 4000;
  b.y.resize(4001);
  for (std::size_t i = 0; i < b.y.size(); ++i) {
    const double x = b.XAt(i);
    // With 4001 points from 0 to 4000 the index equals the wavenumber. The island at 3700 to 3800
    // is separated from the plateau by a gap of zeros.
    b.y[i] = (x >= 600 && x <= 3500) ? 100.0 : (x >= 3700 && x <= 3800 ? 50.0 : 0.0);
  }
  b.y[0] = 1e6;
  double lo = 0, hi = 0;
  // Starting at 200 keeps the spike at 0 from being taken as the peak. The peak is then 100 and
  // the threshold 5; the island's 50 exceeds that, so only the gap keeps it out.
  ASSERT_TRUE(b.EnergyRange(200, 1e9, 0.05, &lo, &hi));
  EXPECT_DOUBLE_EQ(lo, 600);
  EXPECT_DOUBLE_EQ(hi, 3500);
  const SpectrumData c = b.Cut(lo, hi);
  // Both ends are kept: 3500 - 600 + 1 = 2901 points.
  EXPECT_EQ(c.y.size(), 2901u);
  EXPECT_DOUBLE_EQ(c.firstX, 600);
  EXPECT_DOUBLE_EQ(c.lastX, 3500);
  EXPECT_DOUBLE_EQ(c.XAt(100), 700);
  EXPECT_FALSE(SpectrumData{}.EnergyRange(0, 1e9, 0.05, &lo, &hi));
}

TEST(AtomicFileTest, TargetAppearsWholeOnlyOnCommitAndErrorsNameFileAndReason) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("nalto_atomic_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path target = dir / "a.jdx";
  { std::ofstream(target) << "old"; }
  {
    AtomicFile f(target.string());
    ASSERT_TRUE(f.Ok()) << f.Error();
    { std::ofstream(f.TempPath()) << "half"; }
    // Not committed (an interrupted writer): the old file stays, the
    // temporary one goes.
  }
  // One entry means that only a.jdx is left; a temporary file remaining beside it would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  {
    std::ifstream in(target);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "old");
  }
  {
    AtomicFile f(target.string());
    { std::ofstream(f.TempPath()) << "new"; }
    // The inner braces have already closed the stream, so "new" is completely written to the
    // temporary file before Commit puts it in the target's place.
    ASSERT_EQ(f.Commit(), 0) << f.Error();
  }
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
  // The directory "no" is never created, so opening fails. The failure is reported through Ok and
  // Error, and Commit then returns -1.
  AtomicFile missing((dir / "no" / "b.csv").string());
  EXPECT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Error(),
            "cannot write " + (dir / "no" / "b.csv").string() + ": No such file or directory");
  EXPECT_EQ(missing.Commit(), -1);
  std::string err;
  EXPECT_EQ(JcampWriter::WriteFile((dir / "no" / "c.jdx").string(),
                                   Synthetic(10, SpectrumData::Kind::Absorbance), JcampWriter::Info{}, &err),
            -1);
  EXPECT_NE(err.find("c.jdx: No such file or directory"), std::string::npos) << err;
  fs::remove_all(dir);
}

}  // namespace
