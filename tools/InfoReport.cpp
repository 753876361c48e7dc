/*
 * Prints an instrument's identity, settings and state as aligned text lines on an open stream.
 * Both public methods work the same way: they ask the instrument object for a value or a
 * structure, turn its fields into text through the small helpers at the top, and hand label and
 * text to Line. They keep nothing between calls and neither needs the other to run first. Local
 * structures start zeroed, so a field that a call leaves alone prints as 0, "0.00" or "(none)"
 * rather than as stray memory.
 */
#include "InfoReport.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <nalto/mKeplo.h>

namespace {

// Temp compares readings with this value for exact equality, which works because 999 has an exact
// float form.
constexpr float kAbsent = 999.0f;

std::string Version(const HwVersion& v) {
  char buf[32];
  if (v.Build == 0 && v.Revision == 0)
    std::snprintf(buf, sizeof buf, "%u.%02u", v.Major, v.Minor);
  else
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v.Major, v.Minor, v.Build, v.Revision);
  return buf;
}

// Reads the first character at once, so s must point to a terminated string and not be null.
std::string Text(const char* s) { return s[0] ? std::string(s) : std::string("(none)"); }

// Pads the label to 26 columns to line the values up; a longer label is not cut but pushes its
// value to the right.
void Line(std::FILE* out, const char* label, const std::string& value) {
  std::fprintf(out, "  %-26s %s\n", label, value.c_str());
}

// The format must consume exactly one double. Text around the number may be part of it, with a
// percent sign written as %%, and a result over 63 characters is cut.
std::string Num(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string Int(std::int32_t v) { return std::to_string(v); }

std::string Temp(float t) { return t == kAbsent ? std::string("no sensor") : Num("%.1f degC", t); }

// The set bits of a feature word as a list of bit numbers.
std::string Bits(std::uint32_t v) {
  std::string s;
  // Looks at bits 0 to 23 only. For example 0x11 gives "0, 4"; the separator is added only once
  // something is in the list.
  for (int b = 0; b < 24; ++b)
    if (v & (1u << b)) s += (s.empty() ? "" : ", ") + std::to_string(b);
  return s.empty() ? std::string("none") : s;
}

void PrintBattery(std::FILE* out, const char* label, const BatInfo& b) {
  // The remaining fields are used only for an attached battery.
  if (!b.Attached) {
    Line(out, label, "none attached");
    return;
  }
  Line(out, label,
       Text(b.Manufacturer) + " " + Text(b.DeviceName) + ", serial number " + Int(b.SerialNumber));
}

}  // namespace

void InfoReport::PrintIdentity(mKeplo& k, std::FILE* out) {
  std::fprintf(out, "\nInstrument\n");
  char name[32] = {};
  // The line is left out altogether when the call does not return 0.
  if (k.GetDisplayName(name) == 0) Line(out, "Name", Text(name));
  HwInfo hw{};
  k.GetHwInfo(&hw);
  Line(out, "Serial number", Text(hw.SerialNumber));
  Line(out, "Firmware version", Version(hw.FirmwareVersion));
  Line(out, "Boot loader version", Version(hw.BootVersion));
  Line(out, "Updater version", Version(hw.UpdateVersion));
  Line(out, "FPGA version", Version(hw.FpgaVersion));
  const auto revs = static_cast<std::uint32_t>(hw.BoardRevisions);
  Line(out, "Board revisions",
       std::to_string(revs >> 24) + "." + std::to_string((revs >> 16) & 0xFF) + "." +
           std::to_string((revs >> 8) & 0xFF) + "." + std::to_string(revs & 0xFF));
  // The table holds pointers into hw, so it must not outlive that structure.
  const struct {
    const char* label;
    const char* serial;
  } boards[] = {{"CPU board", hw.CpuBoardSerial},  {"Power board", hw.PowerBoardSerial},
                {"IR board", hw.IrBoardSerial},    {"Laser board", hw.LaserBoardSerial},
                {"Modulator", hw.ModulatorSerial}, {"Detector", hw.DetectorSerial},
                {"Seventh board", hw.Board7Serial}};
  // The joined label is a temporary that lives until Line returns, which keeps its c_str() valid
  // for the call.
  for (const auto& b : boards) Line(out, (std::string(b.label) + " serial").c_str(), Text(b.serial));
  unsigned char major = 0, minor = 0;
  // For -1 and -2 the two bytes hold the version that is needed. They are printed as major, a dot
  // and a two-digit minor, so 2 and 5 read "2.05".
  const std::int32_t check = k.CheckVersions(&major, &minor);
  switch (check) {
    case 0:
      Line(out, "Host compatibility", "this host and the firmware work together");
      break;
    case -1:
      Line(out, "Host compatibility",
           Num("firmware too old: needs %.0f", major) + "." + Num("%02.0f", minor));
      break;
    case -2:
      Line(out, "Host compatibility",
           Num("host too old: the firmware needs %.0f", major) + "." + Num("%02.0f", minor));
      break;
    default:
      Line(out, "Host compatibility", "versions not readable");
      break;
  }
  Line(out, "Ridgel instrument", k.IsRidgel() ? "yes" : "no");

  std::fprintf(out, "\nOptical engine\n");
  EngineInfo e{};
  k.GetEngineInfo(&e, false);
  Line(out, "Instrument type", Int(e.InstrumentType));
  Line(out, "Modulator type", Int(e.ModulatorType));
  Line(out, "Detector", "kind " + Int(e.Detector) + ", option " + Int(e.DetectorOption));
  Line(out, "Source / electronics", "kind " + Int(e.Source) + " / kind " + Int(e.Electronics));
  Line(out, "Enclosure", "kind " + Int(e.Enclosure));
  // A failed read is reported as such, to keep it apart from a word with no bits set, which prints
  // "none".
  std::uint32_t features = 0;
  if (k.GetHwFeatures(&features) == 0)
    Line(out, "Hardware features", "feature bits " + Bits(features));
  else
    Line(out, "Hardware features", "not reported");
  Line(out, "Laser wavenumber", Num("%.3f cm-1", e.LaserWaveNumber));
  float slope = 0, intercept = 0;
  if (k.GetLaserAdjustCoeffs(&slope, &intercept) == 0) {
    // The slope is tested by its bit pattern because both patterns are NaNs, and a NaN compares
    // unequal even to itself. memcpy gets the bits without breaking the aliasing rules.
    std::uint32_t bits;
    std::memcpy(&bits, &slope, 4);
    if (bits == 0xFFFFFFFFu || bits == 0x7FFFFFFFu)
      Line(out, "Laser temperature fit", "not set");
    else
      Line(out, "Laser temperature fit",
           Num("%.4f cm-1/degC", slope) + Num(", %.3f cm-1 at 0 degC", intercept));
  }
  Line(out, "Laser temperature adjust", k.IsLaserTempAdjustEnabled() ? "on" : "off");
  std::int32_t std = 0;
  k.GetLaserStandardizationType(&std);
  static const char* kStd[] = {"none", "linear", "spline"};
  // The range test guards the table index; a type outside 0 to 2 is shown as its number.
  Line(out, "Axis standardization", std >= 0 && std <= 2 ? kStd[std] : Int(std));

  std::fprintf(out, "\nSampling technique\n");
  SplTechInfo st{};
  k.GetSplTechInfo(&st, false);
  Line(out, "Technique", "type " + Int(st.Type) + ", serial number " + Int(st.SerialNumber));
  Line(out, "Sub-fields", Int(st.SubField1) + ", " + Int(st.SubField2) + ", " + Int(st.SubField3));
  Line(out, "Path lengths",
       Num("%.3f", st.PathLen[0]) + Num(", %.3f", st.PathLen[1]) + Num(", %.3f", st.PathLen[2]));
  InstrumentInfo info{};
  k.GetInstrumentInfo(&info);
  Line(out, "Path length / adjust", Int(info.PathLen) + Num(" / %.3f", info.PathLenAdjust));

  std::fprintf(out, "\nSettings\n");
  Line(out, "IR gain", Int(k.GetIrGainVal()));
  Line(out, "Laser gain", Int(k.GetLasGainVal()));
  // Shared by the two reads below; each value is printed only if its own call returned 0, so the
  // first cannot show up under the second label.
  float f = 0;
  if (k.GetTecTargetTemp(&f) == 0) Line(out, "Detector cooler target", Num("%.0f degC", f));
  if (k.GetIrSrcTargetVolts(&f) == 0) Line(out, "IR source target", Num("%.2f V", f));
  std::int32_t ramp = 0, upper = 0, lower = 0;
  k.GetResetParams(&ramp, &upper, &lower);
  // The limits are printed upper first, then lower.
  Line(out, "Servo ramp / limits", Int(ramp) + " / " + Int(upper) + " .. " + Int(lower));
  Line(out, "Servo mode", Int(k.GetServoMode()));
  IgramSettings ig{};
  k.GetIgramSettings(&ig);
  // The point count is worked out from the resolution just read, not fetched from the instrument.
  Line(out, "Resolution", Int(ig.Res) + " cm-1 (" + Int(mKeplo::CalcResPts(ig.Res)) + " points)");
  Line(out, "Phase points / padding",
       Int(ig.PhasePts) + " / " + Int(ig.LPad) + " left, " + Int(ig.RPad) + " right");
  Line(out, "Coadded scans", Int(k.GetIgramCoaddCount()));

  std::fprintf(out, "\nBatteries\n");
  BatInfoEx bats{};
  k.GetBatInfoEx(&bats);
  PrintBattery(out, "First battery", bats.First);
  PrintBattery(out, "Second battery", bats.Second);
}

void InfoReport::PrintStatus(mKeplo& k, std::FILE* out) {
  std::fprintf(out, "\nStatus (from the last scan)\n");
  HwStatus st{};
  k.GetHwStatus(&st);
  // Taken as a magnitude, so a negative peak counts like a positive one. The divisor stands for
  // 100 %: a peak of 4194304 prints as 50.0 %.
  Line(out, "IR signal peak", Num("%.1f %% of full scale", 100.0 * std::abs(st.IrPeak) / 8388607.0));
  Line(out, "Laser signal peak", Num("%.1f %% of full scale", 100.0 * std::abs(st.LaserMax) / 8388607.0));
  Line(out, "IR source", Num("%.2f V", st.IrSourceVolts) + Num(", %.2f A", st.IrSourceAmps));
  Line(out, "Detector cooler current", Num("%.2f A", st.TecAmps));
  HwTemps t{};
  k.GetHwTemps(&t);
  // The temperatures go through Temp, so a missing sensor reads "no sensor" instead of 999.0 degC.
  Line(out, "CPU board", Temp(t.CpuBoard));
  Line(out, "Power board", Temp(t.PowerBoard));
  Line(out, "IR board", Temp(t.IrBoard));
  Line(out, "Detector cooler", Temp(t.TecDevice));
  for (int i = 0; i < 4; ++i) Line(out, ("External sensor " + Int(i)).c_str(), Temp(t.External[i]));
  BatStatus b{};
  k.GetBatStatus(&b);
  Line(out, "Battery charge", Int(b.ChargePercent) + " %, " + Int(b.MinutesRemaining) + " min remaining");
  bool on = false;
  std::uint32_t hi = 0, lo = 0;
  k.GetCbVolts(on, hi, lo);
  Line(out, "Charger",
       std::string(on ? "on" : "off") + ", levels " + std::to_string(hi) + " / " + std::to_string(lo));
  // Button 1 is bit 0 and button 2 is bit 8, so 0x101 means that both are held.
  const std::uint32_t buttons = k.GetButtonStatus();
  Line(out, "Buttons",
       std::string("1 ") + (buttons & 1 ? "held" : "up") + ", 2 " + (buttons & 0x100 ? "held" : "up"));
}
