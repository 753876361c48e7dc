#pragma once
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <string>

namespace nalto {

// The per-user settings store that stands in for the registry key
// "Software\DXN\Velta\Settings": one file, one "name = type:value" per line,
// where type is "dword" (a 32-bit number, decimal or 0x-hexadecimal) or "sz"
// (text). Lines starting with '#' are comments. A value of another type, or
// a malformed one, reads as absent, so the caller keeps its default.
class KeploRegistry {
 public:
  // The key path this store holds.
  static constexpr const char* kKeyPath = "Software\\DXN\\Velta\\Settings";

  explicit KeploRegistry(std::filesystem::path file);
  // $XDG_CONFIG_HOME/nalto/Software/DXN/Velta/Settings (default
  // ~/.config/...), or the folder set by SetRootForTesting.
  static std::filesystem::path DefaultFile();
  // Tests point the store at a folder of their own (empty: back to default).
  static void SetRootForTesting(const std::filesystem::path& root);

  // Opens the key, creating the file when it is missing (as opening a
  // registry key for reading creates it); false when it cannot be read.
  bool Load();
  // Reads the values of an open store (Load's parsing).
  void Parse(std::istream& in);
  // The named 32-bit value; false when missing or of another type.
  bool GetDword(const std::string& name, std::int32_t* value) const;

 private:
  struct Value {
    std::string type;
    std::string text;
  };
  std::filesystem::path m_file;
  std::map<std::string, Value> m_values;
};

}  // namespace nalto
