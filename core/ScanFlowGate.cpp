/*
 * Counts taken slots against a limit under one mutex. TryEnter refuses at once when full, while
 * EnterFor sleeps on m_Free until Leave or SetLimit makes room.
 */
#include "ScanFlowGate.h"

#include "RepeatLimiter.h"

namespace nalto {

ScanFlowGate::ScanFlowGate(std::int32_t limit) : m_nLimit(limit < 1 ? 1 : limit) {}

bool ScanFlowGate::TryEnter() {
  std::lock_guard<std::mutex> g(m_Lock);
  if (m_nInFlight >= m_nLimit) return false;
  if (++m_nInFlight > m_nPeak) m_nPeak = m_nInFlight;
  return true;
}

bool ScanFlowGate::EnterFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_Lock);
  if (!m_Free.wait_for(g, timeout, [this] { return m_nInFlight < m_nLimit; })) return false;
  if (++m_nInFlight > m_nPeak) m_nPeak = m_nInFlight;
  return true;
}

void ScanFlowGate::Leave() {
  {
    std::lock_guard<std::mutex> g(m_Lock);
    // Going below zero would let more scans in than the limit allows.
    if (m_nInFlight == 0) {
      static RepeatLimiter s_unbalanced;
      LimitedTraceOut(s_unbalanced, "Error: ScanFlowGate: a scan slot was given back twice\n");
      return;
    }
    --m_nInFlight;
  }
  m_Free.notify_one();
}

std::int32_t ScanFlowGate::Limit() const {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_nLimit;
}

void ScanFlowGate::SetLimit(std::int32_t limit) {
  {
    std::lock_guard<std::mutex> g(m_Lock);
    // Lowering the limit revokes no slot: with 12 in flight and a new limit of 4, entry fails
    // until nine have left.
    m_nLimit = limit < 1 ? 1 : limit;
  }
  // A raise may open several slots, so one wake-up would not be enough.
  m_Free.notify_all();
}

std::int32_t ScanFlowGate::InFlight() const {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_nInFlight;
}

std::int32_t ScanFlowGate::Peak() const {
  std::lock_guard<std::mutex> g(m_Lock);
  return m_nPeak;
}

}  // namespace nalto
