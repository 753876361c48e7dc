/*
 * Stands in for a bulk-pipe driver by serving FIFOs in a directory, with one thread for each of
 * the four pipes that carry data. The threads start only when all the FIFOs are open, and they run
 * until the destructor sets m_bStop.
 */
#include "SimBulkPipeDevice.h"

#include <cerrno>
#include <filesystem>
#include <vector>

namespace nalto {

SimBulkPipeDevice::SimBulkPipeDevice(const std::string& root, const std::string& name,
                                     std::shared_ptr<SimUsbInstrument> instrument)
    : m_szPath(root + "/" + name), m_pInstrument(std::move(instrument)) {
  std::error_code ec;
  std::filesystem::create_directories(m_szPath, ec);
  m_bOk = !ec;
  // The loop ends at the first FIFO that does not open. No thread is started then, and the
  // destructor skips the threads that are not joinable.
  for (int i = 0; i < 6 && m_bOk; ++i) {
    std::string p = m_szPath + "/PIPE0" + std::to_string(i);
    PipeFile::MakeFifo(p);
    m_bOk = m_Pipes[static_cast<std::size_t>(i)].Open(p, false) == 0;
  }
  if (!m_bOk) return;
  m_Threads[0] = std::thread([this] { PumpToDevice(3); });
  m_Threads[1] = std::thread([this] { PumpToDevice(5); });
  m_Threads[2] = std::thread([this] { PumpToHost(2); });
  m_Threads[3] = std::thread([this] { PumpToHost(4); });
}

SimBulkPipeDevice::~SimBulkPipeDevice() {
  // The flag is set before the waits are broken, so a woken thread sees it and leaves. The pipes
  // are closed only after the joins, as the threads still use them.
  m_bStop.store(true);
  for (PipeFile& p : m_Pipes) p.Cancel();
  m_pInstrument->WakeReaders();
  for (auto& t : m_Threads)
    if (t.joinable()) t.join();
  for (PipeFile& p : m_Pipes) p.Close();
  std::error_code ec;
  std::filesystem::remove_all(m_szPath, ec);
}

void SimBulkPipeDevice::PumpToDevice(int pipe) {
  std::vector<std::uint8_t> buffer(65536);
  PipeFile& file = m_Pipes[static_cast<std::size_t>(pipe)];
  while (!m_bStop.load()) {
    long n = file.Read(buffer.data(), buffer.size(), 50);
    if (n > 0) m_pInstrument->HostWriteTo(pipe, buffer.data(), static_cast<std::size_t>(n));
  }
}

void SimBulkPipeDevice::PumpToHost(int pipe) {
  std::vector<std::uint8_t> buffer(pipe == 2 ? 64 : 512);
  PipeFile& file = m_Pipes[static_cast<std::size_t>(pipe)];
  while (!m_bStop.load()) {
    long n = m_pInstrument->HostReadFrom(pipe, buffer.data(), buffer.size(), 50, &m_bStop);
    if (n <= 0) continue;
    // While the host does not read, the same block is offered again every 50 ms and nothing more
    // is taken from the instrument for this pipe. Any other result moves on to the next block.
    while (!m_bStop.load() && file.Write(buffer.data(), static_cast<std::size_t>(n), 50) == -ETIMEDOUT) {
    }
  }
}

}  // namespace nalto
