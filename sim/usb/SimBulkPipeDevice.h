#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "PipeFile.h"
#include "SimUsbInstrument.h"

namespace nalto {

// A simulated bulk-pipe driver device: a directory <root>/<name> holding the
// FIFOs PIPE00 to PIPE05, served by threads that pass what the host writes
// to pipes 3 and 5 on to the instrument and write what the instrument sends
// on pipes 2 and 4 into those FIFOs.
class SimBulkPipeDevice {
 public:
  SimBulkPipeDevice(const std::string& root, const std::string& name,
                    std::shared_ptr<SimUsbInstrument> instrument);
  ~SimBulkPipeDevice();
  SimBulkPipeDevice(const SimBulkPipeDevice&) = delete;
  SimBulkPipeDevice& operator=(const SimBulkPipeDevice&) = delete;

  const std::string& Path() const { return m_szPath; }
  bool Ok() const { return m_bOk; }

 private:
  void PumpToDevice(int pipe);
  void PumpToHost(int pipe);

  std::string m_szPath;
  std::shared_ptr<SimUsbInstrument> m_pInstrument;
  std::array<PipeFile, 6> m_Pipes;
  std::atomic<bool> m_bStop{false};
  std::array<std::thread, 4> m_Threads;
  bool m_bOk = false;
};

}  // namespace nalto
