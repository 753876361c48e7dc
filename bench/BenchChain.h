#pragma once
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <nalto/DQueue.h>
#include "Event.h"

namespace nalto {

class BenchCollector;
class DataManager;

// The host chain as an application runs it over the emulated instrument: a
// data manager with every data type registered for one receiving queue (so
// every filter node is active), fed by a BenchCollector, and a receiver
// thread that takes each notification and releases it as an application
// does. Before it reports ready it collects a background (a complete coadd
// of two scans), so that the spectrum nodes have their reference, then
// starts a collect in the default mode with the emulator's coadd count.
//
// A scan counts as finished when the receiver has taken its last
// notification: the ScanInfo comes first, then its MetaVals and every object
// it holds, all posted by the data manager in one go.
class BenchChain {
 public:
  static constexpr std::int32_t kMaxScans = 1 << 16;

  // Where the scans come from: the BenchCollector, posting when asked, or
  // the emulated instrument's own collector, scanning continuously at its
  // pace once started (Post is then refused and latencies are unknown).
  enum class Source { Bench, Emulator };

  explicit BenchChain(Source source = Source::Bench);
  ~BenchChain();
  BenchChain(const BenchChain&) = delete;
  BenchChain& operator=(const BenchChain&) = delete;

  // False (with the reason in Error()) when the chain could not be set up.
  bool Ready() const { return m_bReady; }
  const char* Error() const { return m_szError; }

  // Posts the next scan; its number, or -1.
  std::int32_t Post();
  // Waits until `count` scans have finished since construction; false after
  // timeoutMs without progress.
  bool WaitFinished(std::int32_t count, std::int64_t timeoutMs = 10000);
  std::int32_t Finished() const { return m_nFinished.load(std::memory_order_acquire); }
  std::int32_t Posted() const { return m_nPosted; }

  // Coadd count of the default collect (the emulator's).
  static std::int32_t CoaddCount();

  // Post-to-last-notification time of a finished scan, in nanoseconds.
  std::int64_t LatencyNs(std::int32_t scanNum) const;
  // Type bits of the objects delivered for a finished scan.
  std::uint32_t DeliveredTypes(std::int32_t scanNum) const;

  // From now on, as each scan finishes, the receiver reads the CPU clocks
  // of the threads `tids` (the chain's) and files their growth since the
  // scan before under the scan: with one scan in flight at a time, the CPU
  // the chain spent on it, to the microsecond and scan by scan. Only to be
  // called while no scan is in flight; an empty list stops it.
  void SampleCpu(std::vector<int> tids);
  // The CPU a finished scan was charged while sampling, nanoseconds; -1
  // when it was not sampled.
  std::int64_t CpuNs(std::int32_t scanNum) const;

 private:
  void Receive();
  bool CollectBackground();
  bool CollectBackgroundFromEmulator();
  bool SetEmulatorCoaddCount(std::int32_t count);
  void StopEmulator();
  std::int64_t ChainCpuNs() const;

  Source m_source;
  bool m_bReady = false;
  bool m_bScanning = false;
  char m_szError[160] = {};
  DataManager* m_pDm = nullptr;
  BenchCollector* m_pCollector = nullptr;  // owned by the data manager
  DQueue m_queue;
  std::thread m_receiver;

  std::int32_t m_nPosted = 0;
  std::atomic<std::int32_t> m_nFinished{0};
  Event m_finishedEvent{Event::Mode::AutoReset};
  std::vector<std::int64_t> m_postNs;
  std::vector<std::int64_t> m_doneNs;
  std::vector<std::uint32_t> m_types;
  std::vector<std::int64_t> m_cpuNs;
  // Receiver thread only, set while no scan is in flight.
  std::vector<int> m_cpuTids;
  std::int64_t m_nCpuBefore = 0;
  // Complete-coadd single beams delivered (a background is stored with one).
  std::atomic<std::int32_t> m_nCompleteSBeams{0};
  // Receiver thread only.
  std::int32_t m_nCurrentScan = -1;
  std::int32_t m_nPending = 0;
};

// Steady-clock nanoseconds.
std::int64_t BenchNowNs();

}  // namespace nalto
