#pragma once
// Helpers shared by the fuzz targets.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nalto::fuzz {

// Takes the leading bytes of the input as parameters and leaves the rest as
// the payload; reads past the end give zero.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : m_p(data), m_n(size) {}
  std::uint8_t Byte() {
    if (m_n == 0) return 0;
    --m_n;
    return *m_p++;
  }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) | static_cast<std::uint32_t>(U16()) << 16; }
  const std::uint8_t* Rest() const { return m_p; }
  std::size_t RestSize() const { return m_n; }

 private:
  const std::uint8_t* m_p;
  std::size_t m_n;
};

// A memory-backed file with a path, refilled for every input, so that code
// which opens files by name reads the fuzzer's bytes without touching disk.
class MemFile {
 public:
  MemFile() {
    m_fd = memfd_create("nalto-fuzz", 0);
    if (m_fd < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    m_path = "/proc/self/fd/" + std::to_string(m_fd);
  }
  void Fill(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(m_fd, 0) != 0 || (size > 0 && pwrite(m_fd, data, size, 0) != static_cast<ssize_t>(size))) {
      std::perror("memfd write");
      std::abort();
    }
  }
  const char* Path() const { return m_path.c_str(); }

 private:
  int m_fd = -1;
  std::string m_path;
};

// A broken invariant: report and abort, so that libFuzzer keeps the input.
#define NALTO_FUZZ_CHECK(cond)                                                            \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

}  // namespace nalto::fuzz
