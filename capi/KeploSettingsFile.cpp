/*
 * Turns the settings text into a KeploFileSettings record. Read opens the file and Parse cuts it
 * into lines, which ParseLine applies one at a time to the same record, starting from the
 * defaults. Line order therefore matters: a later line overrides an earlier one, and a bad line is
 * traced and leaves the record as it was.
 */
#include "KeploSettingsFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <system_error>

#include "KeploTrace.h"

namespace nalto {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The cast matters because the ctype functions are undefined for negative char values other than
// EOF.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One channel with its accepted names in lower case; the second name is null when there is no
// alias.
struct ChannelName {
  const char* names[2];
  std::int32_t channel;
  const char* trace;
};

constexpr ChannelName kChannels[] = {
    {{"usb", nullptr}, 1, "  Comm If = USB\n"},
    {{"bt", "bluetooth"}, 2, "  Comm If = BT\n"},
    {{"usbbt", "both"}, 3, "  Comm If = USB_THEN_BT\n"},
    {{"net", "network"}, 10, "  Comm If = NET\n"},
    {{"msgqueue", "ridgel"}, 4, "  Comm If = MsgQueue\n"},
    {{"spi", nullptr}, 30, "  Comm If = SPI\n"},
    {{"winusb", nullptr}, 201, "  Comm If = WinUSB\n"},
    {{"emulator", nullptr}, 90, "  Comm If = Emulator\n"},
};

// The separator is any run of spaces and '=', so "port 5" and "port = 5" read alike. The value
// ends at the first character that is neither alphanumeric nor a dot, so text after it is ignored
// for every key but "device".
void ParseLine(const std::string& line, KeploFileSettings& out) {
  std::size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) ++i;
  if (i == line.size() || line[i] == '#' || line[i] == '/' || line[i] == ';') return;
  std::size_t keyStart = i;
  while (i < line.size() && IsAlnum(line[i])) ++i;
  std::string key = Lower(line.substr(keyStart, i - keyStart));
  while (i < line.size() && (IsSpace(line[i]) || line[i] == '=')) ++i;
  std::size_t valueStart = i;
  while (i < line.size() && (IsAlnum(line[i]) || line[i] == '.')) ++i;
  std::string value = line.substr(valueStart, i - valueStart);

  if (key == "if") {
    std::string name = Lower(value);
    for (const ChannelName& c : kChannels) {
      for (const char* n : c.names) {
        // The null test must come first, since comparing a string with a null pointer is
        // undefined.
        if (n && name == n) {
          KeploTrace("%s", c.trace);
          out.channel = c.channel;
          // Choosing either of these channels discards a port set earlier. "port = 5" followed by
          // "if = usb" leaves port 0 and portSet false; in the reverse order port 5 stays.
          if (c.channel == 1 || c.channel == 201) {
            out.port = 0;
            out.portSet = false;
          }
          return;
        }
      }
    }
    KeploTrace("  Error: Unknown communications channel setting\n");
  } else if (key == "port") {
    std::int32_t port = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // The whole value must be a number from 0 to 255: "5x", "256" and an empty value are refused,
    // and any earlier port is kept.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() || port < 0 ||
        port > KeploSettingsFile::kMaxPort) {
      KeploTrace("  Error: Serial port out of range (0 to %d)\n", KeploSettingsFile::kMaxPort);
      return;
    }
    out.port = port;
    out.portSet = true;
    KeploTrace("  Serial Port = %d\n", port);
  } else if (key == "ipaddr" || key == "ipaddress") {
    out.ipAddress = value;
    KeploTrace("  IP Address = %s\n", value.c_str());
  } else if (key == "device") {
    // A device path is the rest of the line, without surrounding space.
    std::size_t end = line.size();
    while (end > valueStart && IsSpace(line[end - 1])) --end;
    // Cut from the line again because value stops at the first '/', which would leave it empty for
    // "/dev/rfcomm0".
    out.devicePath = line.substr(valueStart, end - valueStart);
    KeploTrace("  Device = %s\n", out.devicePath.c_str());
  } else {
    KeploTrace("  Error: Unknown settings key\n");
  }
}

}  // namespace

KeploFileSettings KeploSettingsFile::Parse(std::istream& in) {
  KeploFileSettings out;
  std::string line;
  while (std::getline(in, line)) {
    // The file is opened in binary, so a CRLF ending leaves a '\r' here. Removing it first keeps
    // it out of the length limit.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) {
      // Taken whole and refused: its tail never reads as a line of its own.
      KeploTrace("  Error: Settings line longer than %zu characters\n", kMaxLine);
      continue;
    }
    ParseLine(line, out);
  }
  return out;
}

KeploFileSettings KeploSettingsFile::Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    KeploTrace("  Failed: File could not be opened\n");
    return {};
  }
  return Parse(in);
}

std::filesystem::path KeploSettingsFile::DefaultPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the program's own path cannot be read, the settings file is looked for in the root
  // folder.
  if (ec || exe.empty()) {
    KeploTrace("Error: ReadSettingsFile found base module name of null\n");
    return "/nalto.txt";
  }
  return exe.parent_path() / "nalto.txt";
}

}  // namespace nalto
