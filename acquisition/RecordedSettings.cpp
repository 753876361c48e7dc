/*
 * Turns a settings text into key/value entries and back, and hands entries to a value list. Load
 * reads the file and passes its text to Parse, which resolves each key and checks its value
 * against the key's type. Store relies on those checks when it narrows the double, and Format
 * writes the same kind of lines that Parse reads. No state is kept between calls.
 */
#include "RecordedSettings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include <nalto/KeyTable.h>
#include <nalto/ValList.h>

namespace nalto {

namespace {

// Strips '\r' too, so lines ending in CRLF parse like lines ending in LF. A string of blanks comes
// back empty.
std::string Trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

}  // namespace

std::string RecordedSettings::FileName(const char* directory, const char* baseName) {
  std::string dir = directory ? directory : "";
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + (baseName ? baseName : "") + "settings.txt";
}

// Entries gather in a local vector and reach *out only after the last line passes, so a failure
// leaves *out as it was. Both pointers may be null. Repeated keys are not merged: each line keeps
// its own entry, in file order.
int RecordedSettings::Parse(const std::string& text, std::vector<Entry>* out, std::string* error) {
  std::vector<Entry> entries;
  auto fail = [&](std::size_t line, const std::string& why) {
    if (error) *error = "line " + std::to_string(line) + ": " + why;
    return -1;
  };
  if (text.size() > kMaxBytes) return fail(0, "file larger than " + std::to_string(kMaxBytes) + " bytes");
  std::size_t pos = 0, lineNo = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(pos, end - pos));
    // Without a final newline, end is text.size(), so pos lands past it and the loop stops.
    pos = end + 1;
    if (++lineNo > kMaxLines) return fail(lineNo, "more than " + std::to_string(kMaxLines) + " lines");
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return fail(lineNo, "no '=' in \"" + line.substr(0, 60) + "\"");
    const std::string name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    std::uint32_t id = 0;
    if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
      // A key without a name, by its 16-bit ID.
      char* stop = nullptr;
      const unsigned long v = std::strtoul(name.c_str() + 2, &stop, 16);
      // Six characters leave room for four digits after the prefix: "0x3184" passes, "0x03184" is
      // refused although the number is the same.
      if (stop != name.c_str() + name.size() || name.size() > 6 || v > 0xFFFF)
        return fail(lineNo, "\"" + name.substr(0, 60) + "\" is not a key ID");
      id = static_cast<std::uint32_t>(v);
    } else if (!KeyTable::IdOf(name, &id)) {
      return fail(lineNo, "unknown key \"" + name.substr(0, 60) + "\"");
    }
    const std::int32_t type = KeyValType(id);
    if (KeyIsSystem(id) || (type != KVT_INT && type != KVT_FLOAT && type != KVT_DOUBLE))
      return fail(lineNo, name + " is not a numeric scan setting");
    if (value.empty()) return fail(lineNo, "no value for " + name);
    char* stop = nullptr;
    // strtod reports a range error through errno but never clears it, so an old value would refuse
    // a good number. "inf" and "nan" convert without error and are caught by isfinite.
    errno = 0;
    const double v = std::strtod(value.c_str(), &stop);
    if (errno != 0 || stop != value.c_str() + value.size() || !std::isfinite(v))
      return fail(lineNo, "\"" + value.substr(0, 40) + "\" is not a number");
    // "1e3" passes as 1000, "2.5" is refused. Both int32 limits are exact in a double, so the
    // comparison has no rounding at the ends.
    if (type == KVT_INT && (v != std::trunc(v) || v < std::numeric_limits<std::int32_t>::min() ||
                            v > std::numeric_limits<std::int32_t>::max()))
      return fail(lineNo, name + " takes a whole number");
    if (type == KVT_FLOAT && std::fabs(v) > std::numeric_limits<float>::max())
      return fail(lineNo, name + " is out of range");
    entries.push_back({id, v});
  }
  if (out) *out = std::move(entries);
  return 0;
}

int RecordedSettings::Load(const std::string& path, std::vector<Entry>* out, std::string* error) {
  if (out) out->clear();
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return 1;
    if (error) *error = path + ": " + std::strerror(errno);
    return -1;
  }
  // One byte more than the limit, so that Parse sees an oversized file as too large instead of
  // accepting its cut-off start.
  std::string text(kMaxBytes + 1, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(f.gcount()));
  // A file shorter than the buffer sets the eof and fail bits as a matter of course, so only bad()
  // tells of a read error.
  if (f.bad()) {
    if (error) *error = path + ": cannot be read";
    return -1;
  }
  std::string why;
  if (Parse(text, out, &why) != 0) {
    if (error) *error = path + ": " + why;
    return -1;
  }
  return 0;
}

// The casts need a value that fits the key's type, as Parse ensures; an entry built elsewhere must
// keep to the same ranges.
int RecordedSettings::Store(const Entry& e, ValList& list) {
  switch (KeyValType(e.key)) {
    case KVT_INT:
      return list.SetInt(e.key, static_cast<std::int32_t>(e.value)) == 0 ? 0 : -1;
    case KVT_FLOAT:
      return list.SetFloat(e.key, static_cast<float>(e.value)) == 0 ? 0 : -1;
    case KVT_DOUBLE:
      return list.SetDouble(e.key, e.value) == 0 ? 0 : -1;
    default:
      return -1;
  }
}

std::string RecordedSettings::Format(const std::vector<Entry>& entries) {
  std::string text = "# Settings the scans of this series were measured with (NAME=VALUE).\n";
  char buf[160];
  for (const Entry& e : entries) {
    char id[8];
    std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(e.key & 0xFFFF));
    const char* named = KeyTable::NameOf(e.key);
    const char* name = named ? named : id;
    // Nine significant digits restore a float exactly and seventeen a double.
    if (KeyValType(e.key) == KVT_INT)
      std::snprintf(buf, sizeof buf, "%s=%d\n", name, static_cast<int>(e.value));
    else if (KeyValType(e.key) == KVT_FLOAT)
      std::snprintf(buf, sizeof buf, "%s=%.9g\n", name, static_cast<double>(static_cast<float>(e.value)));
    else
      std::snprintf(buf, sizeof buf, "%s=%.17g\n", name, e.value);
    text += buf;
  }
  return text;
}

}  // namespace nalto
