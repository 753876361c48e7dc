#pragma once
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

namespace nalto {

// What the settings file beside the application chooses: the channel and
// its address. Channel codes are the file's own: 1 USB, 2 serial or
// Bluetooth port, 3 USB then serial, 4 message queue, 10 network, 30 SPI,
// 201 generic-driver USB, 90 the built-in emulated instrument.
struct KeploFileSettings {
  std::int32_t channel = 1;
  std::int32_t port = 0;
  bool portSet = false;
  std::string ipAddress;
  // A serial device given by its path ("device = /dev/rfcomm0").
  std::string devicePath;
};

// The settings file "nalto.txt": one "key = value" per line; lines starting
// with '#', '/' or ';' are comments. Keys: "if" (the channel), "port" (serial
// port number), "ipaddr"/"ipaddress" (network address, kept whole),
// "device" (a serial device path, the rest of the line). Keys and channel
// names are compared in lower case.
class KeploSettingsFile {
 public:
  // Longest line the file may hold; a longer line is refused whole.
  static constexpr std::size_t kMaxLine = 510;
  static constexpr std::int32_t kMaxPort = 255;

  // Parses the settings; unknown keys and values are traced and skipped.
  static KeploFileSettings Parse(std::istream& in);
  // Reads the file at path; a file that cannot be opened keeps the defaults.
  static KeploFileSettings Read(const std::filesystem::path& path);
  // "nalto.txt" in the folder of the running program (/proc/self/exe).
  static std::filesystem::path DefaultPath();
};

}  // namespace nalto
