/*
 * Keeps one process-wide playback record behind a mutex. Storing an application's record only
 * parks it; an install then picks that record or the built-in one, and readers get a copy of the
 * last pick. A newly stored record therefore stays invisible to readers until the next install.
 */
#include "FileCollectInfoStore.h"

#include <cstring>
#include <mutex>

namespace {

// strncpy adds no terminator when src fills the room, so the last byte is set by hand. cap must be
// at least 1, or cap - 1 wraps.
void CopyText(char* dst, std::size_t cap, const char* src) {
  std::strncpy(dst, src, cap - 1);
  dst[cap - 1] = '\0';
}

struct PlaybackConfig {
  std::mutex lock;
  FileCollectInfo installed = GetDefaultFileCollectInfo();
  FileCollectInfo app{};
  bool haveApp = false;
};

PlaybackConfig& Config() {
  static PlaybackConfig config;
  return config;
}

}  // namespace

FileCollectInfo GetDefaultFileCollectInfo() {
  FileCollectInfo info{};
  CopyText(info.m_szDirectory, sizeof info.m_szDirectory, "/Data/2013/2013-03-01-095454/");
  CopyText(info.m_szBaseName, sizeof info.m_szBaseName, "splint");
  CopyText(info.m_szSuffix, sizeof info.m_szSuffix, "_Raw.bin");
  info.m_nFirstIndex = 0;
  info.m_nLastIndex = 0;
  info.m_nDigits = 4;
  info.m_nReserved[0] = 0;
  info.m_nReserved[1] = 1;
  info.m_nFormat = FCI_FORMAT_BINARY;
  info.m_nDelayMs = 1000;
  return info;
}

namespace nalto {

std::int32_t SetAppFileCollectInfo(const FileCollectInfo* info) {
  PlaybackConfig& c = Config();
  std::lock_guard<std::mutex> g(c.lock);
  if (!info) {
    c.haveApp = false;
    return 0;
  }
  c.app = *info;
  // The struct copy takes the caller's bytes as they are, so each text is terminated here before a
  // reader can run past its array.
  c.app.m_szDirectory[sizeof c.app.m_szDirectory - 1] = '\0';
  c.app.m_szBaseName[sizeof c.app.m_szBaseName - 1] = '\0';
  c.app.m_szSuffix[sizeof c.app.m_szSuffix - 1] = '\0';
  c.haveApp = true;
  return 0;
}

void InstallFileCollectInfo() {
  PlaybackConfig& c = Config();
  std::lock_guard<std::mutex> g(c.lock);
  c.installed = c.haveApp ? c.app : GetDefaultFileCollectInfo();
}

void GetFileCollectInfo(FileCollectInfo* out) {
  if (!out) return;
  PlaybackConfig& c = Config();
  std::lock_guard<std::mutex> g(c.lock);
  *out = c.installed;
}

}  // namespace nalto
