#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nalto {

// One pipe file of a device directory (a character device of a driver, or a
// FIFO standing in for one). Reads and writes wait at most a time limit and
// can be cut short from another thread with Cancel. A FIFO is put in packet
// mode, so that every write stays one transfer for the reader, as a device
// pipe keeps its transfers apart.
class PipeFile {
 public:
  PipeFile();
  ~PipeFile();
  PipeFile(const PipeFile&) = delete;
  PipeFile& operator=(const PipeFile&) = delete;

  // Opens for reading and writing; `exclusive` takes an advisory lock that
  // no other opener gets while this one is open. 0 or a negative errno.
  int Open(const std::string& path, bool exclusive);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

  // Bytes moved (a read returns at most one transfer), 0 on time-out for a
  // read, or a negative errno (-ECANCELED after Cancel, -ETIMEDOUT for a
  // write that could not start in time).
  long Read(std::uint8_t* buffer, std::size_t size, std::uint32_t timeoutMs);
  long Write(const std::uint8_t* data, std::size_t size, std::uint32_t timeoutMs);

  // Makes every waiting and later Read/Write fail with -ECANCELED until
  // ResetCancel. Safe from any thread while another one waits.
  void Cancel();
  void ResetCancel();

  // Creates a FIFO at `path` (mode 0600); 0 or a negative errno.
  static int MakeFifo(const std::string& path);
  // Whether `path` can be opened now for reading and writing with the
  // exclusive lock (the file is closed again at once).
  static bool CanOpenExclusive(const std::string& path);

 private:
  int WaitReady(short events, std::uint32_t timeoutMs);

  int m_fd = -1;
  int m_wakeFd = -1;
  std::atomic<bool> m_bCancelled{false};
};

}  // namespace nalto
