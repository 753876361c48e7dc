/*
 * Opens a driver node for one holder at a time and sends its requests through ioctl. The handle
 * owns the descriptor, and closing it also gives up the lock taken in Open.
 */
#include "IoctlControlDeviceAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace nalto {

namespace {

class IoctlControlDeviceHandle : public ControlDeviceHandle {
 public:
  explicit IoctlControlDeviceHandle(int fd) : m_fd(fd) {}
  ~IoctlControlDeviceHandle() override { ::close(m_fd); }

  long Request(std::uint32_t code, std::uint32_t pipe, std::uint8_t* buffer, std::size_t size,
               std::uint32_t timeoutMs) override {
    if (m_bCancelled.load()) return -ECANCELED;
    // The buffer address travels as a 64-bit number, so the record has the same layout for 32-bit
    // and 64-bit callers.
    IoctlControlDeviceAccess::ControlRequest req{pipe, static_cast<std::uint32_t>(size),
                                                 reinterpret_cast<std::uintptr_t>(buffer), timeoutMs, 0};
    int r = ::ioctl(m_fd, static_cast<unsigned long>(code), &req);
    // errno is negated so that a failure can't be taken for a byte count.
    if (r < 0) return -errno;
    return r;
  }
  // The driver ends its requests at their own time-out; a cancelled handle
  // starts no new one.
  void Cancel() override { m_bCancelled.store(true); }

 private:
  int m_fd;
  std::atomic<bool> m_bCancelled{false};
};

}  // namespace

std::unique_ptr<ControlDeviceHandle> IoctlControlDeviceAccess::Open(const std::string& name, int* error) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = -errno;
    return nullptr;
  }
  // LOCK_NB makes a second Open fail at once instead of waiting, even within the same process,
  // because flock locks belong to the single open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    if (error) *error = -EBUSY;
    return nullptr;
  }
  return std::make_unique<IoctlControlDeviceHandle>(fd);
}

}  // namespace nalto
