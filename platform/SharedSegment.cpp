/*
 * Maps a named block of POSIX shared memory into the process and guards it with a lock on the
 * segment's own descriptor. Open first closes what the object held, then creates or grows the
 * segment, maps it, and fills the members only once every step has worked, so a failed Open leaves
 * the object closed. Lock and Unlock act on that descriptor and need an open segment.
 */
#include "SharedSegment.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nalto {

namespace {
std::string ShmName(const std::string& name) { return name.empty() || name[0] != '/' ? "/" + name : name; }
}  // namespace

SharedSegment::~SharedSegment() { Close(); }

int SharedSegment::Open(const std::string& name, std::size_t size) {
  Close();
  int fd = ::shm_open(ShmName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  // A new segment reads as zeros; two first openers growing it to the same
  // size at once do no harm.
  struct stat st {};
  // Only a segment smaller than size is resized; a larger one keeps its length, as another process
  // may have it mapped.
  if (::fstat(fd, &st) != 0 ||
      (static_cast<std::size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return -e;
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  m_fd = fd;
  m_pData = static_cast<std::uint8_t*>(p);
  m_nSize = size;
  return 0;
}

void SharedSegment::Close() {
  if (m_pData) ::munmap(m_pData, m_nSize);
  if (m_fd >= 0) ::close(m_fd);
  m_pData = nullptr;
  m_fd = -1;
  m_nSize = 0;
}

bool SharedSegment::Lock(std::uint32_t timeoutMs) {
  if (m_fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The try comes before the deadline check, so a timeoutMs of 0 still makes one attempt.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void SharedSegment::Unlock() {
  if (m_fd >= 0) ::flock(m_fd, LOCK_UN);
}

void SharedSegment::Remove(const std::string& name) { ::shm_unlink(ShmName(name).c_str()); }

}  // namespace nalto
