/*
 * Parses a spectrum in two stages. The first goes through the lines, storing labelled records in a
 * map and table lines as raw rows, until the END record. The second applies the factors and checks
 * the rows against the header, which it can do only once the records are in. The first problem
 * found ends the work with a message in error, and what was gathered up to then stays in the
 * result, so callers must test error before using the spectrum.
 */
#include "JcampReader.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <sstream>
#include <vector>

// Other characters stay, including the $ of private labels: "$Useful Range" becomes
// "$USEFULRANGE".
std::string JcampReader::NormaliseLabel(const std::string& label) {
  std::string out;
  for (char c : label) {
    if (c == ' ' || c == '-' || c == '/' || c == '_') continue;
    // The cast matters because toupper is undefined for negative char values other than EOF.
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

namespace {

// The whole text must be one number, with trailing blanks allowed: "1.5 " passes, "1.5x" does not.
// On failure *out keeps its value, which lets callers preset a default.
bool ParseDouble(const std::string& s, double* out) {
  const char* b = s.c_str();
  char* e = nullptr;
  double v = std::strtod(b, &e);
  if (e == b) return false;
  while (*e && std::isspace(static_cast<unsigned char>(*e))) ++e;
  if (*e) return false;
  *out = v;
  return true;
}

}  // namespace

JcampReader::Result JcampReader::Read(std::istream& in) {
  Result r;
  std::string line;
  bool inTable = false, ended = false;
  std::vector<std::pair<double, std::vector<double>>> rows;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("##", 0) == 0) {
      // Splits at the first '=', so the value itself may contain more of them.
      auto eq = line.find('=');
      if (eq == std::string::npos) {
        r.error = "label without '=': " + line;
        return r;
      }
      std::string label = NormaliseLabel(line.substr(2, eq - 2));
      std::string value = line.substr(eq + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated label replaces the earlier value.
      r.labels[label] = value;
      // Any other label closes the table, and unlabelled lines after it are skipped.
      inTable = label == "XYDATA";
      if (inTable && value != "(X++(Y..Y))") {
        r.error = "unsupported XYDATA form: " + value;
        return r;
      }
      if (label == "END") {
        ended = true;
        break;
      }
      continue;
    }
    if (line.rfind("$$", 0) == 0 || !inTable) continue;
    std::istringstream ls(line);
    std::string tok;
    std::vector<double> vals;
    while (ls >> tok) {
      double v;
      if (!ParseDouble(tok, &v)) {
        r.error = "not an AFFN number: " + tok;
        return r;
      }
      vals.push_back(v);
    }
    // A line needs its X and at least one Y; a blank line inside the table is refused too.
    if (vals.size() < 2) {
      r.error = "data line without Y values";
      return r;
    }
    rows.emplace_back(vals[0], std::vector<double>(vals.begin() + 1, vals.end()));
  }
  if (!ended) {
    r.error = "missing ##END=";
    return r;
  }
  auto num = [&](const char* key, double* out) {
    auto it = r.labels.find(key);
    return it != r.labels.end() && ParseDouble(it->second, out);
  };
  // A file without factors is read with both as 1.
  double xf = 1, yf = 1, firstX = 0, lastX = 0, npts = 0;
  num("XFACTOR", &xf);
  num("YFACTOR", &yf);
  if (!num("FIRSTX", &firstX) || !num("LASTX", &lastX) || !num("NPOINTS", &npts)) {
    r.error = "missing FIRSTX, LASTX or NPOINTS";
    return r;
  }
  // A point count: whole, not negative, and no larger than any table can be
  // (a negative, fractional, NaN or huge value is refused before it is
  // converted).
  if (!(npts >= 0.0 && npts <= 1e15) || npts != std::floor(npts)) {
    r.error = "NPOINTS is not a point count: " + r.labels["NPOINTS"];
    return r;
  }
  SpectrumData& s = r.spectrum;
  s.firstX = firstX;
  s.lastX = lastX;
  for (auto& row : rows)
    for (double y : row.second) s.y.push_back(y * yf);
  // Compared before the X check below, which relies on the points being complete.
  if (s.y.size() != static_cast<std::size_t>(npts)) {
    r.error = "NPOINTS does not match the table";
    return r;
  }
  // Each line's X must be the abscissa of its first point (X check).
  std::size_t idx = 0;
  const double dx = s.DeltaX();
  for (auto& row : rows) {
    // idx is the number of points on the lines before this one: after lines of 3 and 2 values the
    // third is checked against point 5. With a step of 2 the X may be off by 1, which leaves room
    // for rounding.
    double expect = s.XAt(idx);
    if (std::fabs(row.first * xf - expect) > std::fabs(dx) * 0.5 + 1e-9) {
      r.error = "X check failed on a data line";
      return r;
    }
    idx += row.second.size();
  }
  auto yu = r.labels.find("YUNITS");
  if (yu != r.labels.end()) {
    if (yu->second == "ABSORBANCE")
      s.kind = SpectrumData::Kind::Absorbance;
    else if (yu->second == "TRANSMITTANCE")
      s.kind = SpectrumData::Kind::Transmittance;
  }
  auto t = r.labels.find("TITLE");
  if (t != r.labels.end()) s.title = t->second;
  double res;
  if (num("RESOLUTION", &res)) s.resolution = res;
  return r;
}

JcampReader::Result JcampReader::ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    Result r;
    r.error = "cannot open " + path;
    return r;
  }
  return Read(f);
}
