#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nalto {

// The bound on scans in flight between a collector and the application. A
// scan takes a slot before it is posted to the data manager and gives it
// back when its ScanInfo goes back to its pool: once the chain, the
// instrument object's delivery and the application's callbacks have all
// released it (or at once when the data manager drops or discards it). So
// however fast a collector produces and however slowly the application
// takes its notifications, no more than Limit() scans - their raw blocks,
// value lists and results - are queued or in the chain at once, and the
// pools never grow past that.
//
// How a collector uses it (DataCollector does the bookkeeping; the data
// manager installs the gate with SetScanFlow next to SetDataQueue):
//  - a source that can wait (file playback) calls WaitForScanSlot() before
//    it makes a scan: it blocks, still answering its task messages, until
//    the chain has room;
//  - a source that cannot wait (a live instrument: the firmware collector,
//    the emulated instrument) just calls PostScan(): without a free slot the
//    scan is dropped, counted (GetLossCount, ScanFlowDrops) and traced.
// PostScan marks a scan that holds a slot with DC_SCAN_COUNTED in the
// message's item flags; the data manager hands the slot of exactly those
// scans to their ScanInfo (ScanInfo::HoldFlowSlot).
//
// Thread-safe: collectors' tasks take slots, the data manager's task gives
// them back.
class ScanFlowGate {
 public:
  // Enough for every filter of the chain to work on a scan of its own with
  // one more waiting, and small enough that a burst at full playback speed
  // holds a few megabytes.
  static constexpr std::int32_t kDefaultLimit = 12;

  explicit ScanFlowGate(std::int32_t limit = kDefaultLimit);
  ScanFlowGate(const ScanFlowGate&) = delete;
  ScanFlowGate& operator=(const ScanFlowGate&) = delete;

  // Takes a slot when one is free. True when taken.
  bool TryEnter();
  // Waits up to `timeout` for a slot. True when taken.
  bool EnterFor(std::chrono::milliseconds timeout);
  // Gives a slot back (a Leave without a slot taken is ignored and traced).
  void Leave();

  std::int32_t Limit() const;
  // A new limit (at least 1) for the slots taken from now on.
  void SetLimit(std::int32_t limit);
  std::int32_t InFlight() const;
  // The most slots ever taken at once.
  std::int32_t Peak() const;

 private:
  mutable std::mutex m_Lock;
  std::condition_variable m_Free;
  std::int32_t m_nLimit;
  std::int32_t m_nInFlight = 0;
  std::int32_t m_nPeak = 0;
};

}  // namespace nalto
