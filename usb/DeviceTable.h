#pragma once
#include <cstdint>
#include <string>

#include "SharedSegment.h"

namespace nalto {

// The machine-wide table of bulk-pipe devices in use: ten slots of a device
// path (261 bytes) and the ID of the process using it, in one 2656-byte
// block of named shared memory. Every operation holds the table's lock,
// which the kernel gives up when its holder dies; an operation that cannot
// have the lock in time fails.
class DeviceTable {
 public:
  static constexpr std::size_t kSize = 2656;
  static constexpr int kSlots = 10;
  static constexpr std::size_t kPathBytes = 261;

  explicit DeviceTable(std::string name, std::uint32_t lockWaitMs = 2000);
  ~DeviceTable();

  // Maps the table (creating it zeroed); false when shared memory fails.
  bool Open();
  void Close();

  // Clears the slots of processes that no longer run. False: no lock.
  bool ClearDead();
  // Whether another entry holds `path` (case-insensitive); *error on no lock.
  bool Contains(const std::string& path, bool* error);
  // Enters `path` for `pid` (nothing when already entered). False when the
  // table is full or cannot be locked.
  bool Enter(const std::string& path, std::uint32_t pid);
  void Remove(const std::string& path);

  const std::string& Name() const { return m_szName; }
  // For tests: the raw block.
  SharedSegment& Segment() { return m_Segment; }

 private:
  char* PathAt(int slot);
  std::uint32_t PidAt(int slot);
  void SetPid(int slot, std::uint32_t pid);
  int Find(const std::string& path);

  std::string m_szName;
  std::uint32_t m_nLockWait;
  SharedSegment m_Segment;
};

}  // namespace nalto
