/*
 * Draws two stacked panels with cairo and writes them as SVG or PNG. Draw picks the format from
 * the file ending, finds one wavenumber range for both panels, and has Axes and Curve draw through
 * a Panel, which maps data to pixels. For SVG, Text collects the labels through a thread-local
 * pointer instead of drawing them, and AddSvgTexts puts them into the file once cairo has finished
 * it. Output goes to a temporary path until Commit; late errors are noted with Fail, so the cairo
 * objects are still released.
 */
#include "SpectrumPlot.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "AtomicFile.h"

namespace {

constexpr double kWidth = 1200, kHeight = 900;
// Axes writes its titles 62 units left of a panel and 40 below it, so kLeft, kGap and kBottom must
// stay larger than that.
constexpr double kLeft = 90, kRight = 30, kTop = 60, kGap = 70, kBottom = 60;

struct Panel {
  double x0, y0, w, h;        // pixel box
  double xHi, xLo, yLo, yHi;  // data range (x falls left to right)
  // Needs xHi > xLo. The highest wavenumber lands on the left edge: with 4000 to 400 across 1080
  // units from x0 = 90, 2200 gives 90 + 1800 / 3600 * 1080 = 630.
  double Px(double x) const { return x0 + (xHi - x) / (xHi - xLo) * w; }
  double Py(double y) const { return y0 + h - (y - yLo) / (yHi - yLo) * h; }
};

// Rounds range / ticks up to 1, 2, 2.5, 5 or 10 times a power of ten. A range of 3600 with 8 ticks
// gives 450, power 100, step 500. The range must be positive for the logarithm.
double NiceStep(double range, int ticks) {
  double raw = range / ticks;
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (raw <= m * mag) return m * mag;
  return 10 * mag;
}

// Texts of an SVG picture: cairo would draw them as glyph outlines, so they
// are collected here (in picture coordinates) and written as <text>
// elements, which stay searchable, selectable and editable.
struct SvgText {
  double x, y, angle, size, alignX;
  std::string text;
};
// Set while an SVG is drawn, for the thread drawing it: pictures may be
// drawn on several threads at once.
thread_local std::vector<SvgText>* g_svgTexts = nullptr;

// The point given lies on the baseline. For SVG the current transform is applied here, since the
// text is written later without it: under the quarter turn of the y title, (1, 0) becomes (0, -1),
// an angle of -90 degrees.
void Text(cairo_t* cr, double x, double y, const std::string& s, double size, double alignX) {
  if (g_svgTexts) {
    double dx = x, dy = y, ux = 1, uy = 0;
    cairo_user_to_device(cr, &dx, &dy);
    cairo_user_to_device_distance(cr, &ux, &uy);
    g_svgTexts->push_back({dx, dy, std::atan2(uy, ux) * 180.0 / M_PI, size, alignX, s});
    return;
  }
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, s.c_str(), &ext);
  cairo_move_to(cr, x - alignX * ext.width - ext.x_bearing, y);
  cairo_show_text(cr, s.c_str());
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Adds the collected texts to the SVG file cairo wrote, before its end tag.
bool AddSvgTexts(const std::string& file, const std::vector<SvgText>& texts) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  // The whole file is held in memory before it is opened again with trunc, which empties it.
  std::string svg = buf.str();
  const std::size_t end = svg.rfind("</svg>");
  if (!in || end == std::string::npos) return false;
  std::string add = "<g font-family=\"DejaVu Sans, sans-serif\" fill=\"#000\">\n";
  char num[200];
  for (const SvgText& t : texts) {
    const char* anchor = t.alignX < 0.25 ? "start" : t.alignX > 0.75 ? "end" : "middle";
    std::snprintf(num, sizeof num, "<text x=\"%.2f\" y=\"%.2f\" font-size=\"%.1f\" text-anchor=\"%s\"", t.x,
                  t.y, t.size, anchor);
    add += num;
    if (std::fabs(t.angle) > 1e-6) {
      std::snprintf(num, sizeof num, " transform=\"rotate(%.1f %.2f %.2f)\"", t.angle, t.x, t.y);
      add += num;
    }
    add += ">" + XmlEscape(t.text) + "</text>\n";
  }
  add += "</g>\n";
  svg.insert(end, add);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << svg;
  out.close();
  return static_cast<bool>(out);
}

void Axes(cairo_t* cr, const Panel& p, const std::string& yLabel) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1.2);
  cairo_rectangle(cr, p.x0, p.y0, p.w, p.h);
  cairo_stroke(cr);
  char buf[32];
  double xs = NiceStep(p.xHi - p.xLo, 8);
  // Starts at the first multiple of the step inside the range: 400 to 4000 with step 500 begins at
  // ceil(0.8) * 500 = 500. The small allowance keeps the last tick when repeated adding overshoots
  // slightly.
  for (double x = std::ceil(p.xLo / xs) * xs; x <= p.xHi + 1e-9; x += xs) {
    double px = p.Px(x);
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, px, p.y0);
    cairo_line_to(cr, px, p.y0 + p.h);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    std::snprintf(buf, sizeof buf, "%.0f", x);
    Text(cr, px, p.y0 + p.h + 18, buf, 13, 0.5);
  }
  double ys = NiceStep(p.yHi - p.yLo, 5);
  for (double y = std::ceil(p.yLo / ys) * ys; y <= p.yHi + 1e-12; y += ys) {
    double py = p.Py(y);
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, p.x0, py);
    cairo_line_to(cr, p.x0 + p.w, py);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // Adding steps up from a negative start can miss zero by a rounding error, which %g would
    // print as something like 1e-17.
    if (std::fabs(y) < ys * 1e-6) y = 0;
    std::snprintf(buf, sizeof buf, "%g", y);
    Text(cr, p.x0 - 8, py + 4, buf, 12, 1.0);
  }
  Text(cr, p.x0 + p.w / 2, p.y0 + p.h + 40, "Wavenumber (cm-1)", 14, 0.5);
  cairo_save(cr);
  cairo_translate(cr, p.x0 - 62, p.y0 + p.h / 2);
  cairo_rotate(cr, -M_PI / 2);
  Text(cr, 0, 0, yLabel, 14, 0.5);
  cairo_restore(cr);
}

// Clips to the panel because values may lie outside its y range. Points out of the x range or not
// finite break the line, and the next good point starts a new piece, so no line bridges the gap.
void Curve(cairo_t* cr, const Panel& p, const SpectrumData& s, double r, double g, double b) {
  cairo_save(cr);
  cairo_rectangle(cr, p.x0, p.y0, p.w, p.h);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_set_line_width(cr, 1.3);
  bool first = true;
  for (std::size_t i = 0; i < s.y.size(); ++i) {
    double x = s.XAt(i);
    if (x < p.xLo || x > p.xHi || !std::isfinite(s.y[i])) {
      first = true;
      continue;
    }
    if (first)
      cairo_move_to(cr, p.Px(x), p.Py(s.y[i]));
    else
      cairo_line_to(cr, p.Px(x), p.Py(s.y[i]));
    first = false;
  }
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Only widens *lo and *hi, so the starting values matter: 0 and 0 keep zero in the result, 1e300
// and -1e300 give the tight range and remain when no finite point lies in the x range.
void Range(const SpectrumData& s, double xLo, double xHi, double* lo, double* hi) {
  for (std::size_t i = 0; i < s.y.size(); ++i) {
    double x = s.XAt(i);
    if (x < xLo || x > xHi || !std::isfinite(s.y[i])) continue;
    *lo = std::min(*lo, s.y[i]);
    *hi = std::max(*hi, s.y[i]);
  }
}

}  // namespace

// The endings are matched in lower case and need a name before them: "a.svg" passes, ".svg" and
// "a.SVG" do not. The length test also keeps size() - 4 from wrapping.
bool SpectrumPlot::KnownFormat(const std::string& path) {
  auto ends = [&](const char* e) { return path.size() > 4 && path.compare(path.size() - 4, 4, e) == 0; };
  return ends(".svg") || ends(".png");
}

int SpectrumPlot::Draw(const std::string& path, const std::string& title, const std::vector<Series>& beams,
                       const SpectrumData* spectrum, const std::vector<PeakFinder::Peak>& peaks,
                       std::string* error) {
  const bool svg = path.size() > 4 && path.compare(path.size() - 4, 4, ".svg") == 0;
  const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
  if (!svg && !png) {
    if (error) *error = "picture file must end in .svg or .png: " + path;
    return -1;
  }
  AtomicFile file(path);
  if (!file.Ok()) {
    if (error) *error = file.Error();
    return -1;
  }
  cairo_surface_t* surface = svg ? cairo_svg_surface_create(file.TempPath().c_str(), kWidth, kHeight)
                                 : cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    if (error) *error = AtomicFile::Message(path, cairo_status_to_string(cairo_surface_status(surface)));
    cairo_surface_destroy(surface);
    return -1;
  }
  std::vector<SvgText> texts;
  // Points into this call's stack, so it is cleared below before texts goes away.
  g_svgTexts = svg ? &texts : nullptr;
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  Text(cr, kWidth / 2, 34, title, 20, 0.5);

  // Common x range: where the data lie.
  double xLo = 1e300, xHi = -1e300;
  auto extent = [&](const SpectrumData& d) {
    if (d.y.size() < 2) return;
    xLo = std::min(xLo, std::min(d.firstX, d.lastX));
    xHi = std::max(xHi, std::max(d.firstX, d.lastX));
  };
  for (const auto& b : beams) extent(*b.data);
  if (spectrum) extent(*spectrum);
  // With no usable data the range would be inverted and Px would divide by a meaningless width, so
  // a default axis is taken.
  if (!(xHi > xLo)) {
    xLo = 400;
    xHi = 4000;
  }
  const double panelH = (kHeight - kTop - kGap - kBottom) / 2;
  const double panelW = kWidth - kLeft - kRight;
  const double colours[3][3] = {{0.10, 0.35, 0.75}, {0.85, 0.33, 0.10}, {0.2, 0.6, 0.2}};

  Panel top{kLeft, kTop, panelW, panelH, xHi, xLo, 0, 1};
  double lo = 0, hi = 0;
  for (const auto& s : beams) Range(*s.data, xLo, xHi, &lo, &hi);
  top.yLo = std::min(0.0, lo);
  // Leaves five percent headroom. When the beams are empty or all zero the top is 1, which keeps
  // Py from dividing by zero.
  top.yHi = hi > top.yLo ? hi * 1.05 : 1;
  Axes(cr, top, "Single beam (counts)");
  for (std::size_t k = 0; k < beams.size(); ++k) {
    const double* c = colours[k % 3];
    Curve(cr, top, *beams[k].data, c[0], c[1], c[2]);
    cairo_set_source_rgb(cr, c[0], c[1], c[2]);
    cairo_rectangle(cr, top.x0 + top.w - 230, top.y0 + 14 + 20 * k, 24, 4);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    Text(cr, top.x0 + top.w - 198, top.y0 + 20 + 20 * k, beams[k].label, 13, 0);
  }

  if (spectrum) {
    Panel bot{kLeft, kTop + panelH + kGap, panelW, panelH, xHi, xLo, 0, 1};
    // The spectrum's scale follows where the single beams carry energy;
    // outside that the ratio is noise and is only clipped at the panel.
    double eLo = xLo, eHi = xHi;
    // The first beam with energy replaces the full range and later ones widen it: 500 to 3900 and
    // 600 to 4000 give 500 to 4000. If none has any, the full range stays.
    bool first = true;
    for (const auto& b : beams) {
      double lo, hi;
      if (!b.data->EnergyRange(xLo, xHi, 0.05, &lo, &hi)) continue;
      eLo = first ? lo : std::min(eLo, lo);
      eHi = first ? hi : std::max(eHi, hi);
      first = false;
    }
    double slo = 1e300, shi = -1e300;
    Range(*spectrum, std::max(eLo, xLo), std::min(eHi, xHi), &slo, &shi);
    if (!(shi > slo)) {
      slo = 0;
      shi = 1;
    }
    // For values from 0 to 1 the axis runs from -0.08 to 1.2; the larger share on top leaves room
    // for the peak labels.
    const double pad = 0.08 * (shi - slo);
    bot.yLo = slo - pad;
    bot.yHi = shi + 2.5 * pad;
    const bool absorb = spectrum->kind == SpectrumData::Kind::Absorbance;
    Axes(cr, bot, absorb ? "Absorbance" : "Transmittance (fraction, 1 = 100 %)");
    Curve(cr, bot, *spectrum, 0.55, 0.05, 0.35);
    char buf[32];
    for (const auto& pk : peaks) {
      if (pk.x < xLo || pk.x > xHi) continue;
      // Clamping keeps the mark of a peak beyond the scale at the panel's edge instead of off the
      // picture.
      double px = bot.Px(pk.x), py = bot.Py(std::clamp(pk.height, bot.yLo, bot.yHi));
      if (!absorb) py += 34;  // dips: the label hangs below the band
      // A saturated band (no light left in the sample beam) is marked red:
      // its height says nothing about the sample.
      if (pk.saturated)
        cairo_set_source_rgb(cr, 0.85, 0.0, 0.0);
      else
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
      cairo_set_line_width(cr, 0.8);
      cairo_move_to(cr, px, py - 4);
      cairo_line_to(cr, px, py - 14);
      cairo_stroke(cr);
      std::snprintf(buf, sizeof buf, pk.saturated ? "%.1f saturated" : "%.1f", pk.x);
      cairo_save(cr);
      cairo_translate(cr, px + 4, py - 18);
      cairo_rotate(cr, -M_PI / 2);
      if (!pk.saturated) cairo_set_source_rgb(cr, 0, 0, 0);
      Text(cr, 0, 0, buf, 11, 0);
      cairo_restore(cr);
    }
  }
  cairo_destroy(cr);
  g_svgTexts = nullptr;
  if (png) {
    const cairo_status_t st = cairo_surface_write_to_png(surface, file.TempPath().c_str());
    if (st != CAIRO_STATUS_SUCCESS)
      file.Fail(st == CAIRO_STATUS_WRITE_ERROR ? std::strerror(errno ? errno : EIO)
                                               : cairo_status_to_string(st));
  }
  // Finishing makes cairo complete the SVG file, so it must come before AddSvgTexts reads it.
  cairo_surface_finish(surface);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
    file.Fail(cairo_status_to_string(cairo_surface_status(surface)));
  cairo_surface_destroy(surface);
  if (svg && file.Ok() && !AddSvgTexts(file.TempPath(), texts)) file.Fail(errno);
  if (file.Commit() != 0) {
    if (error) *error = file.Error();
    return -1;
  }
  return 0;
}
