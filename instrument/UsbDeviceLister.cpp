/*
 * Builds the list of attached instruments from two sources: links this process holds open, and
 * candidates that are opened briefly and asked for their display name. Names learned by probing
 * are kept per path in a map shared across the process, so a device opened later can still be
 * listed by name. List probes and therefore talks to the hardware; Count only adds up the two
 * sources.
 */
#include "UsbDeviceLister.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "ColdFtirDevice.h"
#include <nalto/InstrumentRecords.h>
#include <nalto/KeyIds.h>

namespace nalto {

namespace {

constexpr std::uint8_t kGetHwVal = 0xB2;
constexpr std::uint8_t kDisconnect = 0x02;
constexpr std::size_t kExtBlock = 48;
constexpr std::uint8_t kSuccess = 0x40;

// Guards the map from Names(); hold it for each lookup or store, and for as long as an iterator is
// in use.
std::mutex g_NameLock;
std::map<std::string, std::string>& Names() {
  static std::map<std::string, std::string> names;
  return names;
}

// Returns whether the device answered; *name is written only for a non-empty name, so the caller's
// default survives.
bool Probe(const ColdFtirDevice::Candidate& c, std::string* name) {
  ColdFtirDevice device(c.commType);
  device.DisableAutoReconnect();
  device.SetDeviceParam(c.path.c_str());
  if (device.Open() != 0) return false;
  bool answered = false;
  {
    // Scoped so that the lock is released before the block below takes it again and before Close.
    std::lock_guard<FtirDeviceIf> lock(device);
    std::uint8_t block[kExtBlock] = {kGetHwVal};
    block[4] = static_cast<std::uint8_t>(SYSKEY_DISPLAY_NAME >> 24);
    block[5] = static_cast<std::uint8_t>(SYSKEY_DISPLAY_NAME >> 16);
    block[6] = static_cast<std::uint8_t>(SYSKEY_DISPLAY_NAME >> 8);
    block[7] = static_cast<std::uint8_t>(SYSKEY_DISPLAY_NAME);
    std::uint32_t written = 0, got = 0;
    std::uint8_t reply[ColdFtirDevice::kMaxMessageSize];
    if (device.Write(block, kExtBlock, &written) == 0 && device.ReadAll(reply, sizeof reply, &got) == 0) {
      answered = true;
      std::string n = UsbDeviceLister::NameFromReply(reply, got);
      if (!n.empty()) *name = n;
    }
  }
  if (answered && c.commType == 1) {
    std::lock_guard<FtirDeviceIf> lock(device);
    std::uint8_t block[16] = {kDisconnect};
    std::uint8_t reply[ColdFtirDevice::kMaxMessageSize];
    std::uint32_t written = 0, got = 0;
    if (device.Write(block, 16, &written) == 0) device.ReadAll(reply, sizeof reply, &got);
  }
  device.Close();
  return answered;
}

}  // namespace

std::string UsbDeviceLister::NameFromReply(const unsigned char* reply, std::size_t size) {
  // The text starts at byte 16, so 17 bytes is the least that holds any, and size - 16 below
  // cannot wrap.
  if (!reply || size < 17 || reply[2] != kSuccess) return {};
  std::size_t length = (std::size_t{reply[8]} << 8) | reply[9];
  // A stated length of 300 in a 64-byte reply gives min(300, 48, 259) = 48.
  std::size_t room = std::min({length, size - 16, sizeof(ConnectedDeviceRec::DisplayName) - 1});
  const char* text = reinterpret_cast<const char*>(reply + 16);
  return std::string(text, ::strnlen(text, room));
}

bool UsbDeviceLister::List(int* count, void** devices) {
  std::vector<ColdFtirDevice::Candidate> open = ColdFtirDevice::OpenLinks();
  std::vector<ColdFtirDevice::Candidate> candidates;
  ColdFtirDevice::GetConnectedDevices(&candidates);
  struct Kept {
    std::int32_t type;
    std::string path, name;
  };
  std::vector<Kept> kept;
  for (auto& c : open) {
    std::lock_guard<std::mutex> g(g_NameLock);
    auto it = Names().find(c.path);
    kept.push_back({c.commType, c.path, it != Names().end() ? it->second : "Unknown"});
  }
  for (auto& c : candidates) {
    std::string name = "Unknown";
    if (!Probe(c, &name)) continue;
    {
      std::lock_guard<std::mutex> g(g_NameLock);
      Names()[c.path] = name;
    }
    kept.push_back({c.commType, c.path, name});
  }
  if (count) *count = static_cast<int>(kept.size());
  if (devices) *devices = nullptr;
  if (kept.empty()) return false;
  if (devices) {
    // calloc matches the caller's free(), and its zero fill ends the strings that strncpy cuts at
    // size - 1.
    auto* recs = static_cast<ConnectedDeviceRec*>(std::calloc(kept.size(), sizeof(ConnectedDeviceRec)));
    if (!recs) {
      if (count) *count = 0;
      return false;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      std::int32_t type = kept[i].type;
      std::memcpy(&recs[i].Type, &type, sizeof type);
      std::strncpy(recs[i].Path, kept[i].path.c_str(), sizeof recs[i].Path - 1);
      std::strncpy(recs[i].DisplayName, kept[i].name.c_str(), sizeof recs[i].DisplayName - 1);
    }
    *devices = recs;
  }
  return true;
}

// Can exceed what List returns, since candidates that would not answer are counted too.
int UsbDeviceLister::Count() {
  std::vector<ColdFtirDevice::Candidate> candidates;
  ColdFtirDevice::GetConnectedDevices(&candidates);
  return static_cast<int>(candidates.size() + ColdFtirDevice::OpenLinks().size());
}

}  // namespace nalto
