/*
 * Creates an empty hidden temporary beside the target, lets a writer fill it by name, and moves it
 * over the target in Commit. The first error recorded sticks: it makes Commit refuse, and the
 * destructor then removes the temporary.
 */
#include "AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

AtomicFile::AtomicFile(std::string path) : m_path(std::move(path)) {
  const std::filesystem::path p(m_path);
  // For out/a.csv and process 42 this gives out/.a.csv.part-42; sharing the target's directory
  // keeps the later rename within one file system.
  std::filesystem::path temp =
      p.parent_path() / ("." + p.filename().string() + ".part-" + std::to_string(::getpid()));
  m_temp = temp.string();
  const int fd = ::open(m_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    m_error = Message(m_path, std::strerror(errno));
    m_temp.clear();
    return;
  }
  ::close(fd);
}

AtomicFile::~AtomicFile() {
  if (!m_committed && !m_temp.empty()) ::unlink(m_temp.c_str());
}

void AtomicFile::Fail(int errnum) { Fail(std::string(std::strerror(errnum != 0 ? errnum : EIO))); }

void AtomicFile::Fail(const std::string& reason) {
  if (m_error.empty()) m_error = Message(m_path, reason);
}

int AtomicFile::Commit() {
  if (!m_error.empty() || m_temp.empty()) return -1;
  if (std::rename(m_temp.c_str(), m_path.c_str()) != 0) {
    m_error = Message(m_path, std::strerror(errno));
    return -1;
  }
  m_committed = true;
  return 0;
}

std::string AtomicFile::Message(const std::string& path, const std::string& reason) {
  return "cannot write " + path + ": " + reason;
}
