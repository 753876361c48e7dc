/*
 * Feeds synthetic scan statistics to a CenterburstMonitor and checks the status it reports for
 * each scan and the trace lines it writes. A scan is bad when its IR or laser magnitude falls
 * outside a window. The monitor carries its loss state and counters from one Check to the next, so
 * the order of scans decides the result. The scan type selects how soon a loss is reported and
 * whether saturation can end it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "CenterburstMonitor.h"
#include "ProcTestSupport.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

constexpr std::int32_t kLost = 0x1001;
constexpr std::int32_t kFound = 0x1002;

// Scan kinds: G good, B IR too weak, S IR saturated, L laser never measured
// (its statistics still at their initial extremes).
IgramStats Peaks(char kind) {
  // With the DC offset at 90000, the distance down to minValue is 6890000 for G, inside the
  // accepted window; B gives 70000, too small, and S gives 9090000, too large.
  IgramStats p{};
  p.dcOffset = 90000.0;
  p.maxValue = 4.8e6;
  p.minValue = -6.8e6;
  p.peakValue = p.minValue;
  if (kind == 'B') {
    p.maxValue = 150000.0;
    p.minValue = 20000.0;
    p.peakValue = p.maxValue;
  } else if (kind == 'S') {
    p.minValue = -9.0e6;
    p.peakValue = p.minValue;
  }
  return p;
}

LaserStats Laser(char kind) {
  LaserStats l;
  if (kind == 'L') return l;
  l.maxVal = 2048000;
  l.minVal = -2040000;
  return l;
}

std::vector<std::int32_t> Feed(std::int32_t type, const std::string& scans, CenterburstMonitor& m) {
  std::vector<std::int32_t> out;
  for (char k : scans) {
    // Starting from 0 for each scan makes a 0 in the result mean that this scan reported nothing.
    std::int32_t status = 0;
    m.Check(type, Peaks(k), Laser(k), &status);
    out.push_back(status);
  }
  return out;
}

TEST(CenterburstMonitorTest, StatusSequencesAcrossScans) {
  struct Case {
    const char* name;
    std::int32_t type;
    std::string scans;
    std::vector<std::int32_t> want;
  };
  // For types 1, 6 and 8 a lasting loss shows at bad scans 1, 5 and 10. With type 8 saturated
  // throughout, scans 2, 3, 4, 6, 7, 8, 9 and 11 are the eight that do not repeat it, so scan 11
  // gives kFound and scan 12 starts a new loss.
  const Case cases[] = {
      {"type 7 waits for four bad scans", 7, "BBBBG", {0, 0, 0, kLost, kFound}},
      {"type 7 streak broken by a good scan", 7, "BBGBBBB", {0, 0, 0, 0, 0, 0, kLost}},
      {"other types: at once, then every fifth",
       1,
       "BBBBBBBBBBBGG",
       {kLost, 0, 0, 0, kLost, 0, 0, 0, 0, kLost, 0, kFound, 0}},
      {"good scans report nothing", 3, "GGG", {0, 0, 0}},
      {"laser never measured is bad", 1, "LG", {kLost, kFound}},
      // Types 6 and 8: a saturated interferogram while lost returns to the
      // normal mode on every eighth saturated scan that does not repeat the
      // loss.
      {"type 8 saturated", 8, "SSSSSSSSSSSS", {kLost, 0, 0, 0, kLost, 0, 0, 0, 0, kLost, kFound, kLost}},
      {"type 6 saturated", 6, "SSSSSSSSSSSS", {kLost, 0, 0, 0, kLost, 0, 0, 0, 0, kLost, kFound, kLost}},
      {"type 1 saturated stays lost", 1, "SSSSSSSSSSSS", {kLost, 0, 0, 0, kLost, 0, 0, 0, 0, kLost, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CenterburstMonitor m;
    EXPECT_EQ(Feed(c.type, c.scans, m), c.want);
  }
}

TEST(CenterburstMonitorTest, FoundAgainResetsTheCounters) {
  CenterburstMonitor m;
  Feed(1, "BBB", m);
  EXPECT_TRUE(m.IsLost());
  EXPECT_EQ(m.BadCount(), 3u);
  EXPECT_EQ(Feed(1, "G", m), std::vector<std::int32_t>{kFound});
  EXPECT_FALSE(m.IsLost());
  EXPECT_EQ(m.LostCount(), 0u);
  EXPECT_EQ(m.SaturationCount(), 0u);
  EXPECT_EQ(m.BadCount(), 0u);
  // A new loss is reported at once again.
  EXPECT_EQ(Feed(1, "B", m), std::vector<std::int32_t>{kLost});
}

TEST(CenterburstMonitorTest, MagnitudeWindowEdges) {
  struct Case {
    double irMagnitude;  // distance of the negative peak from DC
    std::int32_t laser;  // laser amplitude (maximum and -minimum)
    bool bad;
  };
  // The accepted range is 256000 to 8388606, both ends included, for the IR and the laser. Each
  // bad row has just one value outside it, so the fault can come from that value alone.
  const Case cases[] = {
      {256000.0, 256000, false},  {255999.9, 256000, true},  // truncated to 255999
      {256000.0, 255999, true},   {8388606.9, 8388606, false},
      {8388607.0, 8388606, true}, {8388606.0, 8388607, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.irMagnitude);
    SCOPED_TRACE(c.laser);
    IgramStats p{};
    p.dcOffset = 1000.0;
    p.maxValue = 1000.0;
    // maxValue equals the DC offset, so only the negative peak has a distance: 1000 - (1000 -
    // 256000) = 256000.
    p.minValue = 1000.0 - c.irMagnitude;
    LaserStats l;
    l.maxVal = c.laser;
    l.minVal = -c.laser;
    CenterburstMonitor m;
    std::int32_t status = 0;
    m.Check(1, p, l, &status);
    EXPECT_EQ(status, c.bad ? kLost : 0);
  }
}

TEST(CenterburstMonitorTest, TracesNameTheFaultAndThePeak) {
  TraceCapture trace;
  CenterburstMonitor m;
  IgramStats p = Peaks('B');
  p.peakValue = -1234.5;
  LaserStats l;
  l.maxVal = std::numeric_limits<std::int32_t>::min();  // |INT_MIN| must not overflow
  l.minVal = std::numeric_limits<std::int32_t>::min();
  std::int32_t status = 0;
  m.Check(1, p, l, &status);
  EXPECT_EQ(status, kLost);
  EXPECT_EQ(trace.Count("+++ Found bad IR magnitude\n"), 1);
  EXPECT_EQ(trace.Count("+++ Found bad Laser magnitude\n"), 1);
  EXPECT_EQ(trace.Count("+++ Lost Centerburst; overriding ServoMode and Res (nPeak = -1234.500000)\n"), 1);
  m.Check(1, Peaks('G'), Laser('G'), &status);
  EXPECT_EQ(trace.Count("+++ Found Centerburst; setting ServoMode and Res to desired values\n"), 1);

  CenterburstMonitor sat;
  // Scans 1, 5 and 10 report the loss and scan 11 is the eighth of the others, so eleven scans
  // give the message once.
  for (int i = 0; i < 11; ++i) sat.Check(8, Peaks('S'), Laser('S'), &status);
  EXPECT_EQ(trace.Count("+++ Got saturated IR -- trying to return to Normal Mode\n"), 1);
  // A null status pointer is allowed.
  sat.Check(8, Peaks('B'), Laser('B'), nullptr);
}

}  // namespace
