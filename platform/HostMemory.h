#pragma once
#include <cstddef>
#include <cstdint>

namespace nalto {

// Memory status of the host, in bytes, with the same meaning as the figures
// the processing core attaches to every scan:
//  - load: percent of physical memory in use (0..100);
//  - physical: installed RAM and the part of it available for new work;
//  - page: the commit limit (RAM plus swap) and what of it is still free;
//  - virtual: the user address space of this process and what is unused.
struct HostMemoryStatus {
  std::uint32_t memoryLoad = 0;
  std::uint64_t totalPhys = 0;
  std::uint64_t availPhys = 0;
  std::uint64_t totalPage = 0;
  std::uint64_t availPage = 0;
  std::uint64_t totalVirtual = 0;
  std::uint64_t availVirtual = 0;
};

// Figures taken from the text of /proc/meminfo (all in bytes). A field the
// text does not carry is left at 0 and its flag false.
struct MemInfoFields {
  std::uint64_t memTotal = 0;
  std::uint64_t memFree = 0;
  std::uint64_t memAvailable = 0;
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
  std::uint64_t swapTotal = 0;
  std::uint64_t swapFree = 0;
  bool hasMemTotal = false;
  bool hasMemAvailable = false;
  bool hasSwap = false;
};

// Parses /proc/meminfo-style text ("Name:   value kB" per line). Reads at most
// `length` bytes, accepts any garbage (unknown lines, missing units, values
// that overflow saturate), never reads past the buffer.
MemInfoFields ParseMemInfo(const char* text, std::size_t length);

// Parses the "VmSize:" line of /proc/self/status-style text; bytes, or 0 when
// absent.
std::uint64_t ParseVmSize(const char* text, std::size_t length);

// Parses the first field of /proc/self/statm-style text (the address space
// in pages) and returns it in bytes of `pageSize`-byte pages; 0 when the text
// does not start with a number. Values that overflow saturate.
std::uint64_t ParseStatmSize(const char* text, std::size_t length, std::uint64_t pageSize);
// Reads the host's memory status from sysinfo(), /proc/meminfo and
// /proc/self/statm (the same address-space size as VmSize in
// /proc/self/status, which takes the kernel about twice as long to write). Returns false when not even
// sysinfo() answered (the record is then all zero).
bool ReadHostMemoryStatus(HostMemoryStatus* status);

// How long one reading of the host's memory status serves the readings that
// follow it, and the millisecond clock that ages it (tests turn it by hand).
struct HostMemoryTimings {
  std::uint32_t maxAgeMs = 100;
  std::uint32_t (*nowMs)() = nullptr;  // null: GetTickMs
};

// The host's memory status for a stream of readers that each want the
// current figures: a reading younger than maxAgeMs is handed out again
// rather than read anew. Memory figures move slowly against the scan rates
// at which this matters (hundreds of scans a second from playback); at the
// instrument's own pace, a scan every few hundred milliseconds, every scan
// still gets a reading of its own. A failed reading is not kept. For one
// thread at a time.
class HostMemoryCache {
 public:
  explicit HostMemoryCache(HostMemoryTimings timings = {});
  // The status as ReadHostMemoryStatus gives it, at most maxAgeMs old.
  bool Read(HostMemoryStatus* status);
  // Readings taken from the system so far.
  std::uint64_t SystemReads() const { return m_nReads; }

 private:
  HostMemoryTimings m_timings;
  HostMemoryStatus m_last;
  std::uint32_t m_nLastMs = 0;
  bool m_bValid = false;
  std::uint64_t m_nReads = 0;
};

}  // namespace nalto
