/*
 * Builds one record of the host's memory figures from three sources and hands it out again while
 * it is fresh. sysinfo() must answer and supplies the starting values; /proc/meminfo then replaces
 * them where its lines are present, and /proc/self/statm tells how much address space is in use.
 * The text parsers take a pointer and a length and share saturating arithmetic, so huge numbers
 * stick at the maximum instead of wrapping. The cache keeps the last record with its tick and
 * rereads when that is too old or the last reading failed.
 */
#include "HostMemory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "Tick.h"

namespace nalto {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Multiplies with saturation.
std::uint64_t SatMul(std::uint64_t a, std::uint64_t b) {
  // Dividing the limit tests for overflow without computing the product: with a = 1024, a b above
  // kMax64 / 1024 saturates. The zero test keeps the division defined.
  if (a != 0 && b > kMax64 / a) return kMax64;
  return a * b;
}

std::uint64_t SatAdd(std::uint64_t a, std::uint64_t b) { return (b > kMax64 - a) ? kMax64 : a + b; }

// Parses one "Name:   value [kB]" line starting at p (line ends at end).
// Yields the value in bytes. False when the line is not of that shape.
bool ParseLine(const char* p, const char* end, const char** nameEnd, std::uint64_t* bytes) {
  const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
  if (!colon) return false;
  *nameEnd = colon;
  const char* q = colon + 1;
  while (q < end && (*q == ' ' || *q == '\t')) ++q;
  if (q == end || *q < '0' || *q > '9') return false;
  std::uint64_t v = 0;
  while (q < end && *q >= '0' && *q <= '9') {
    // Digits accumulate from the left: "409" goes 4, 40, 409. Once v reaches the maximum it stays
    // there, because both helpers stick at it.
    v = SatAdd(SatMul(v, 10), static_cast<std::uint64_t>(*q - '0'));
    ++q;
  }
  while (q < end && (*q == ' ' || *q == '\t')) ++q;
  std::uint64_t unit = 1;
  // The unit is optional: "16 kB" yields 16384, a bare "16" stays 16. The length test keeps q[1]
  // inside the line.
  if (end - q >= 2 && (q[0] == 'k' || q[0] == 'K') && (q[1] == 'B' || q[1] == 'b')) unit = 1024;
  *bytes = SatMul(v, unit);
  return true;
}

bool NameIs(const char* p, const char* nameEnd, const char* name) {
  std::size_t n = std::strlen(name);
  // The lengths must agree first, so a longer name with the same beginning does not match, and
  // memcmp stays within the line.
  return static_cast<std::size_t>(nameEnd - p) == n && std::memcmp(p, name, n) == 0;
}

template <typename Fn>
void ForEachLine(const char* text, std::size_t length, Fn fn) {
  if (!text) return;
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* lineEnd = nl ? nl : end;
    const char* nameEnd = nullptr;
    std::uint64_t bytes = 0;
    if (ParseLine(p, lineEnd, &nameEnd, &bytes)) fn(p, nameEnd, bytes);
    // A last line without a newline is still parsed, then p lands on end and the loop stops.
    p = nl ? nl + 1 : end;
  }
}

// Reads at most cap - 1 bytes of a (proc) file into buf, NUL-terminated.
std::size_t ReadSmallFile(const char* path, char* buf, std::size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  // Nothing is written to buf here, not even the NUL, so callers must go by the returned length.
  if (fd < 0) return 0;
  std::size_t total = 0;
  // One read may return only part of the text, so this goes on until end of file, an error or a
  // full buffer; one byte stays free for the NUL.
  while (total + 1 < cap) {
    ssize_t n = ::read(fd, buf + total, cap - 1 - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf[total] = '\0';
  return total;
}

std::uint64_t AddressSpaceSize() {
  struct rlimit rl;
  // The user address space is taken as 2^47 bytes (128 TiB) with 64-bit pointers and 3 GiB
  // otherwise; a lower RLIMIT_AS replaces it.
  std::uint64_t arch = (sizeof(void*) >= 8) ? (std::uint64_t{1} << 47) : (std::uint64_t{3} << 30);
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    std::uint64_t lim = static_cast<std::uint64_t>(rl.rlim_cur);
    return lim < arch ? lim : arch;
  }
  return arch;
}

}  // namespace

MemInfoFields ParseMemInfo(const char* text, std::size_t length) {
  MemInfoFields f;
  bool swapTotal = false, swapFree = false;
  ForEachLine(text, length, [&](const char* name, const char* nameEnd, std::uint64_t bytes) {
    if (NameIs(name, nameEnd, "MemTotal")) {
      f.memTotal = bytes;
      f.hasMemTotal = true;
    } else if (NameIs(name, nameEnd, "MemFree")) {
      f.memFree = bytes;
    } else if (NameIs(name, nameEnd, "MemAvailable")) {
      f.memAvailable = bytes;
      f.hasMemAvailable = true;
    } else if (NameIs(name, nameEnd, "Buffers")) {
      f.buffers = bytes;
    } else if (NameIs(name, nameEnd, "Cached")) {
      f.cached = bytes;
    } else if (NameIs(name, nameEnd, "SwapTotal")) {
      f.swapTotal = bytes;
      swapTotal = true;
    } else if (NameIs(name, nameEnd, "SwapFree")) {
      f.swapFree = bytes;
      swapFree = true;
    }
  });
  // Both lines are required, so that the caller never pairs a swap total from one source with a
  // free figure from another.
  f.hasSwap = swapTotal && swapFree;
  return f;
}

std::uint64_t ParseVmSize(const char* text, std::size_t length) {
  std::uint64_t vm = 0;
  ForEachLine(text, length, [&](const char* name, const char* nameEnd, std::uint64_t bytes) {
    if (NameIs(name, nameEnd, "VmSize")) vm = bytes;
  });
  return vm;
}

std::uint64_t ParseStatmSize(const char* text, std::size_t length, std::uint64_t pageSize) {
  if (!text) return 0;
  std::uint64_t pages = 0;
  std::size_t i = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
    pages = SatAdd(SatMul(pages, 10), static_cast<std::uint64_t>(text[i] - '0'));
  // No leading digit means no number, which gives 0; "25 10 3" with 4096-byte pages gives 102400,
  // as parsing stops at the first space.
  return i == 0 ? 0 : SatMul(pages, pageSize);
}

bool ReadHostMemoryStatus(HostMemoryStatus* status) {
  if (!status) return false;
  *status = HostMemoryStatus{};
  struct sysinfo si;
  if (::sysinfo(&si) != 0) return false;
  // The sysinfo counts are in multiples of mem_unit; a zero unit is read as single bytes.
  const std::uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  std::uint64_t totalPhys = SatMul(si.totalram, unit);
  // Free RAM alone understates what is available: the kernel reclaims page
  // cache on demand. MemAvailable is its own estimate; without it, free plus
  // buffers stand in.
  std::uint64_t availPhys = SatAdd(SatMul(si.freeram, unit), SatMul(si.bufferram, unit));
  std::uint64_t totalSwap = SatMul(si.totalswap, unit);
  std::uint64_t freeSwap = SatMul(si.freeswap, unit);

  char buf[16384];
  std::size_t n = ReadSmallFile("/proc/meminfo", buf, sizeof buf);
  // If the file could not be read, n is 0, the fields keep their defaults and the sysinfo figures
  // stand.
  MemInfoFields mi = ParseMemInfo(buf, n);
  if (mi.hasMemTotal && mi.memTotal) totalPhys = mi.memTotal;
  if (mi.hasMemAvailable)
    availPhys = mi.memAvailable;
  else if (mi.hasMemTotal)
    availPhys = SatAdd(SatAdd(mi.memFree, mi.buffers), mi.cached);
  if (mi.hasSwap) {
    totalSwap = mi.swapTotal;
    freeSwap = mi.swapFree;
  }
  // The figures can come from different moments or sources. Without this clamp the unsigned
  // totalPhys - availPhys below could wrap and give an absurd load.
  if (availPhys > totalPhys) availPhys = totalPhys;
  if (freeSwap > totalSwap) freeSwap = totalSwap;

  status->totalPhys = totalPhys;
  status->availPhys = availPhys;
  // The 128-bit product cannot overflow when multiplied by 100. The division truncates: 16 GiB in
  // total with 4 GiB available gives 75.
  status->memoryLoad = totalPhys
                           ? static_cast<std::uint32_t>(
                                 static_cast<unsigned __int128>(totalPhys - availPhys) * 100 / totalPhys)
                           : 0;
  status->totalPage = SatAdd(totalPhys, totalSwap);
  status->availPage = SatAdd(availPhys, freeSwap);

  std::uint64_t vmTotal = AddressSpaceSize();
  n = ReadSmallFile("/proc/self/statm", buf, sizeof buf);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t vmUsed = ParseStatmSize(buf, n, page > 0 ? static_cast<std::uint64_t>(page) : 4096);
  status->totalVirtual = vmTotal;
  status->availVirtual = vmUsed < vmTotal ? vmTotal - vmUsed : 0;
  return true;
}

HostMemoryCache::HostMemoryCache(HostMemoryTimings timings) : m_timings(timings) {
  if (!m_timings.nowMs) m_timings.nowMs = GetTickMs;
}

bool HostMemoryCache::Read(HostMemoryStatus* status) {
  if (!status) return false;
  const std::uint32_t now = m_timings.nowMs();
  // Unsigned difference: the tick count may wrap between two readings.
  if (!m_bValid || now - m_nLastMs >= m_timings.maxAgeMs) {
    // With a last tick of 0xFFFFFFF0 and now at 0x10, the difference is 32 ms, still fresh under
    // the default limit of 100.
    ++m_nReads;
    m_bValid = ReadHostMemoryStatus(&m_last);
    m_nLastMs = now;
    // m_last is the record ReadHostMemoryStatus cleared before it failed. m_bValid stays false, so
    // the next call reads again whatever the age.
    if (!m_bValid) {
      *status = m_last;
      return false;
    }
  }
  *status = m_last;
  return true;
}

}  // namespace nalto
