/*
 * Keeps typed settings from a text file in a map and hands them out as 32-bit numbers. DefaultFile
 * chooses the path, Load opens the file and passes it to Parse, and GetDword converts the stored
 * text only when asked. A malformed number is therefore noticed at lookup, not at load. The test
 * root is the one piece of state shared between objects and has its own lock.
 */
#include "KeploRegistry.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "KeploTrace.h"

namespace nalto {

namespace {

// Guards g_testRoot, which DefaultFile copies under the lock before using.
std::mutex g_rootLock;
std::filesystem::path g_testRoot;

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

}  // namespace

KeploRegistry::KeploRegistry(std::filesystem::path file) : m_file(std::move(file)) {}

void KeploRegistry::SetRootForTesting(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> g(g_rootLock);
  g_testRoot = root;
}

// A test root replaces the whole prefix, "nalto" included. Otherwise XDG_CONFIG_HOME counts only
// when absolute, then HOME, then "/".
std::filesystem::path KeploRegistry::DefaultFile() {
  std::filesystem::path root;
  {
    std::lock_guard<std::mutex> g(g_rootLock);
    root = g_testRoot;
  }
  if (root.empty()) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') {
      root = xdg;
    } else {
      const char* home = std::getenv("HOME");
      root = std::filesystem::path(home && *home ? home : "/") / ".config";
    }
    root /= "nalto";
  }
  return root / "Software" / "DXN" / "Velta" / "Settings";
}

// Old values are dropped first, so a failed load leaves the store empty. A newly created file
// still returns false.
bool KeploRegistry::Load() {
  m_values.clear();
  std::ifstream in(m_file);
  if (!in) {
    std::error_code ec;
    std::filesystem::create_directories(m_file.parent_path(), ec);
    // Append mode keeps the contents of a file that exists but could not be read.
    std::ofstream create(m_file, std::ios::app);
    if (create) create << "# Settings of the flat interface: name = dword:N\n";
    return false;
  }
  Parse(in);
  return true;
}

// Adds to the values already held; a repeated name takes the last line's value. Lines without a
// name, '=' or ':' are skipped.
void KeploRegistry::Parse(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string name = Trim(t.substr(0, eq));
    std::string rest = Trim(t.substr(eq + 1));
    std::size_t colon = rest.find(':');
    if (name.empty() || colon == std::string::npos) continue;
    m_values[name] = Value{Trim(rest.substr(0, colon)), Trim(rest.substr(colon + 1))};
  }
}

// Writes *value only on success, so the caller's default survives a failure.
bool KeploRegistry::GetDword(const std::string& name, std::int32_t* value) const {
  auto it = m_values.find(name);
  if (it == m_values.end() || it->second.type != "dword") return false;
  const std::string& text = it->second.text;
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  // The end check refuses trailing text such as "12abc". The range spans signed and unsigned
  // 32-bit numbers, so 0xFFFFFFFF is accepted and comes out as -1.
  if (errno != 0 || end != text.c_str() + text.size() || v < -2147483648LL || v > 4294967295LL) {
    KeploTrace("Warning: registry value %s is not a 32-bit number\n", name.c_str());
    return false;
  }
  *value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

}  // namespace nalto
