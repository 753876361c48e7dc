/*
 * Turns a spectrum into JCAMP-DX text. Write puts the header and then the table on any stream,
 * while WriteFile runs it on the temporary path of an AtomicFile and commits afterwards. The
 * header must agree with the table, since YFACTOR is what turns the table's integers back into
 * values. Lines end in CR LF, so streams should be opened in binary mode.
 */
#include "JcampWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "AtomicFile.h"

namespace {

const char* YUnits(SpectrumData::Kind k) {
  switch (k) {
    case SpectrumData::Kind::Absorbance:
      return "ABSORBANCE";
    case SpectrumData::Kind::Transmittance:
      return "TRANSMITTANCE";
    default:
      return "ARBITRARY UNITS";
  }
}

std::string Num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

int JcampWriter::Write(std::ostream& out, const SpectrumData& s, const Info& info) {
  const std::size_t n = s.y.size();
  if (n == 0) return -1;
  double minY = s.y[0], maxY = s.y[0];
  for (double v : s.y) {
    minY = std::min(minY, v);
    maxY = std::max(maxY, v);
  }
  // Y values go out as integers scaled by YFACTOR, keeping 7 significant
  // digits of the largest magnitude.
  const double big = std::max(std::fabs(minY), std::fabs(maxY));
  // The exponent comes from the largest magnitude: 0.5 has floor(log10) = -1, so the factor is
  // 1e-7 and 0.5 is written as 5000000. An all-zero spectrum has no logarithm to take and uses 1.
  double yFactor = big > 0 ? std::pow(10.0, std::floor(std::log10(big)) - 6.0) : 1.0;
  const double xFactor = 1.0;
  std::string date = info.date, tod = info.time;
  // Only the missing part is filled in, from the current time in UTC. gmtime_r writes to the local
  // structure, so threads do not share a buffer.
  if (date.empty() || tod.empty()) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char d[16], t[16];
    std::strftime(d, sizeof d, "%Y/%m/%d", &tm);
    std::strftime(t, sizeof t, "%H:%M:%S", &tm);
    if (date.empty()) date = d;
    if (tod.empty()) tod = t;
  }
  const double dx = s.DeltaX();
  out << "##TITLE=" << (s.title.empty() ? "Spectrum" : s.title) << "\r\n";
  out << "##JCAMP-DX=4.24\r\n";
  out << "##DATA TYPE=INFRARED SPECTRUM\r\n";
  out << "##ORIGIN=" << info.origin << "\r\n";
  out << "##OWNER=" << (info.owner.empty() ? DefaultOwner() : info.owner) << "\r\n";
  out << "##LONGDATE=" << date << " " << tod << "\r\n";
  out << "##SPECTROMETER/DATA SYSTEM=Portable FTIR, Nalto SDK\r\n";
  // A resolution of zero or less counts as unknown and gets no record.
  if (s.resolution > 0) out << "##RESOLUTION=" << Num(s.resolution) << "\r\n";
  if (!info.range.empty()) out << "##$USEFUL RANGE=" << info.range << "\r\n";
  out << "##XUNITS=1/CM\r\n";
  out << "##YUNITS=" << YUnits(s.kind) << "\r\n";
  out << "##XFACTOR=" << Num(xFactor) << "\r\n";
  out << "##YFACTOR=" << Num(yFactor) << "\r\n";
  out << "##FIRSTX=" << Num(s.firstX) << "\r\n";
  out << "##LASTX=" << Num(s.lastX) << "\r\n";
  out << "##DELTAX=" << Num(dx) << "\r\n";
  out << "##MAXY=" << Num(maxY) << "\r\n";
  out << "##MINY=" << Num(minY) << "\r\n";
  out << "##NPOINTS=" << n << "\r\n";
  out << "##FIRSTY=" << Num(s.y[0]) << "\r\n";
  out << "##XYDATA=(X++(Y..Y))\r\n";
  std::size_t i = 0;
  while (i < n) {
    // Each line starts with the abscissa of point i, the first one it holds.
    std::string line = Num(s.XAt(i) / xFactor);
    std::size_t k = 0;
    while (i < n) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %.0f", std::round(s.y[i] / yFactor));
      // The test for k puts at least one value on each line, so the outer loop moves on. A value
      // that would pass 80 characters is left for the next line, as i has not advanced yet.
      if (k > 0 && line.size() + std::char_traits<char>::length(buf) > 80) break;
      line += buf;
      ++i;
      ++k;
    }
    out << line << "\r\n";
  }
  out << "##END=\r\n";
  return out.good() ? 0 : -1;
}

int JcampWriter::WriteFile(const std::string& path, const SpectrumData& s, const Info& info,
                           std::string* error) {
  AtomicFile file(path);
  if (file.Ok()) {
    std::ofstream f(file.TempPath(), std::ios::binary | std::ios::trunc);
    if (!f) {
      file.Fail(errno);
    } else {
      const int r = Write(f, s, info);
      // Closed before the test because buffered data may fail only when it is flushed.
      f.close();
      if (r != 0 || !f)
        file.Fail(s.y.empty() ? std::string("no data") : std::string(std::strerror(errno ? errno : EIO)));
    }
  }
  // Success and failure both pass through here, and the result of Commit decides what the caller
  // gets.
  if (file.Commit() != 0) {
    if (error) *error = file.Error();
    return -1;
  }
  return 0;
}

// Looked up once (with the reentrant call: collections may be written on
// several threads at once).
std::string JcampWriter::DefaultOwner() {
  // The language runs this initialiser once even if several threads arrive together; later calls
  // return the stored text.
  static const std::string owner = [] {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // The system may give no size hint, hence the fallback. ERANGE means the buffer was too small,
    // and it is doubled until it reaches 1 MiB.
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* pw = nullptr;
    int err = 0;
    while ((err = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &pw)) == ERANGE &&
           buf.size() < (std::size_t{1} << 20))
      buf.resize(2 * buf.size());
    if (err != 0 || !pw || !pw->pw_name) return std::string("unknown");
    std::string name = pw->pw_name;
    // The full name is the part before the first comma: "Lab User,Room 5" with login "lab" gives
    // "Lab User (lab)". An empty name, or one equal to the login, adds nothing.
    if (pw->pw_gecos && pw->pw_gecos[0] && pw->pw_gecos[0] != ',') {
      std::string full = pw->pw_gecos;
      full = full.substr(0, full.find(','));
      if (!full.empty() && full != name) name = full + " (" + name + ")";
    }
    return name;
  }();
  return owner;
}
