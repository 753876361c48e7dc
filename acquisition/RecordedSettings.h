#pragma once
#include <cstdint>
#include <string>
#include <vector>

class ValList;

namespace nalto {

// The settings a recorded series of raw scans was measured with, kept
// beside it in a text file, so that the file player processes the scans as
// they were measured (laser wavenumber, instrument type, interferogram and
// single-beam settings) rather than with another instrument's.
//
// The file: lines "NAME=VALUE", NAME a value key of the meta realm holding
// an int32, float or double, by its name (KeyTable) or, for keys without
// one, as its ID in hexadecimal (0x3184), VALUE a decimal number;
// empty lines and lines starting with '#' are comments. Anything else is
// refused with the line's number. At most kMaxLines lines and kMaxBytes
// bytes are read.
class RecordedSettings {
 public:
  static constexpr std::size_t kMaxLines = 4096;
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  struct Entry {
    std::uint32_t key;
    double value;  // stored by the key's type (int32, float or double)
  };

  // The name of the settings file of a series: directory (with '/' added
  // when missing), base name, "settings.txt".
  static std::string FileName(const char* directory, const char* baseName);

  // 0 with *out filled, or -1 with *error saying which line and why.
  static int Parse(const std::string& text, std::vector<Entry>* out, std::string* error);
  // Reads and parses a file: 0; 1 when there is no such file (*out empty);
  // -1 with *error for a file that cannot be read or parsed.
  static int Load(const std::string& path, std::vector<Entry>* out, std::string* error);

  // Stores an entry into a value list by its key's type (the plain
  // setters). 0, or -1.
  static int Store(const Entry& e, ValList& list);
  // The text of a file holding the given entries.
  static std::string Format(const std::vector<Entry>& entries);
};

}  // namespace nalto
