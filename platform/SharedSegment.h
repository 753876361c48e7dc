#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace nalto {

// A machine-wide named block of shared memory (POSIX shared memory) with a
// lock that every process opening the same name shares. The lock is an
// advisory file lock on the segment, so the kernel releases it when its
// holder dies: a crashed holder blocks nobody.
class SharedSegment {
 public:
  SharedSegment() = default;
  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  // Opens the segment `name` (no leading slash needed), creating it zeroed
  // with `size` bytes when it does not exist, and maps it whole.
  // 0 or a negative errno.
  int Open(const std::string& name, std::size_t size);
  void Close();
  bool IsOpen() const { return m_pData != nullptr; }

  // Takes the lock, trying for at most timeoutMs; false when it could not be had.
  bool Lock(std::uint32_t timeoutMs);
  void Unlock();

  std::uint8_t* Data() { return m_pData; }
  std::size_t Size() const { return m_nSize; }

  // Removes the name (the memory stays while it is mapped).
  static void Remove(const std::string& name);

 private:
  int m_fd = -1;
  std::uint8_t* m_pData = nullptr;
  std::size_t m_nSize = 0;
};

}  // namespace nalto
