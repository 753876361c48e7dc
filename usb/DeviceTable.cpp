/*
 * Keeps device paths and their users' process IDs in shared memory, so that separate processes can
 * see which devices are taken. Each public operation on the slots maps the block if needed, takes
 * its lock, works through the slots and unlocks. The private slot helpers take no lock and expect
 * a mapped block. A slot whose path starts with a zero byte is free.
 */
#include "DeviceTable.h"

#include <strings.h>

#include <cstring>

#include "ProcessInfo.h"

namespace nalto {

namespace {
constexpr std::size_t kPathBase = 4;
// The ten paths end at 4 + 10 * 261 = 2614; the IDs start at the next multiple of 4 and end at
// 2616 + 40 = 2656, which is kSize.
constexpr std::size_t kPidBase = 2616;
}  // namespace

DeviceTable::DeviceTable(std::string name, std::uint32_t lockWaitMs)
    : m_szName(std::move(name)), m_nLockWait(lockWaitMs) {}

DeviceTable::~DeviceTable() { Close(); }

bool DeviceTable::Open() { return m_Segment.IsOpen() || m_Segment.Open(m_szName, kSize) == 0; }

void DeviceTable::Close() { m_Segment.Close(); }

char* DeviceTable::PathAt(int slot) {
  return reinterpret_cast<char*>(m_Segment.Data() + kPathBase + kPathBytes * static_cast<std::size_t>(slot));
}

std::uint32_t DeviceTable::PidAt(int slot) {
  std::uint32_t pid;
  std::memcpy(&pid, m_Segment.Data() + kPidBase + 4 * static_cast<std::size_t>(slot), 4);
  return pid;
}

void DeviceTable::SetPid(int slot, std::uint32_t pid) {
  std::memcpy(m_Segment.Data() + kPidBase + 4 * static_cast<std::size_t>(slot), &pid, 4);
}

int DeviceTable::Find(const std::string& path) {
  for (int i = 0; i < kSlots; ++i) {
    char* p = PathAt(i);
    // The length test rejects a path that would match merely because the compare stops after 261
    // bytes.
    if (p[0] && ::strncasecmp(p, path.c_str(), kPathBytes) == 0 && std::strlen(path.c_str()) < kPathBytes)
      return i;
  }
  return -1;
}

bool DeviceTable::ClearDead() {
  if (!Open() || !m_Segment.Lock(m_nLockWait)) return false;
  for (int i = 0; i < kSlots; ++i) {
    char* p = PathAt(i);
    // A slot's path is zero-terminated within its 261 bytes, whatever
    // another process left there.
    p[kPathBytes - 1] = 0;
    if (p[0] && !ProcessRuns(PidAt(i))) {
      std::memset(p, 0, kPathBytes);
      SetPid(i, 0);
    }
  }
  m_Segment.Unlock();
  return true;
}

bool DeviceTable::Contains(const std::string& path, bool* error) {
  if (error) *error = false;
  if (!Open() || !m_Segment.Lock(m_nLockWait)) {
    if (error) *error = true;
    return false;
  }
  bool found = Find(path) >= 0;
  m_Segment.Unlock();
  return found;
}

bool DeviceTable::Enter(const std::string& path, std::uint32_t pid) {
  // The longest path accepted has 260 characters, since its slot also holds the closing zero.
  if (path.empty() || path.size() >= kPathBytes) return false;
  if (!Open() || !m_Segment.Lock(m_nLockWait)) return false;
  // A path already entered counts as success and keeps its present ID.
  bool ok = Find(path) >= 0;
  for (int i = 0; i < kSlots && !ok; ++i) {
    char* p = PathAt(i);
    if (p[0]) continue;
    std::memset(p, 0, kPathBytes);
    std::memcpy(p, path.data(), path.size());
    SetPid(i, pid);
    ok = true;
  }
  m_Segment.Unlock();
  return ok;
}

void DeviceTable::Remove(const std::string& path) {
  if (!Open() || !m_Segment.Lock(m_nLockWait)) return;
  int i = Find(path);
  if (i >= 0) {
    std::memset(PathAt(i), 0, kPathBytes);
    SetPid(i, 0);
  }
  m_Segment.Unlock();
}

}  // namespace nalto
