#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nalto {

// A settable event in the manner of a Win32 event: auto-reset (a successful
// wait consumes the signal and wakes one waiter) or manual-reset (stays set
// until Reset, wakes every waiter).
class Event {
 public:
  enum class Mode { AutoReset, ManualReset };
  static constexpr std::int64_t kInfinite = -1;

  explicit Event(Mode mode = Mode::AutoReset, bool initiallySet = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // Waits up to timeoutMs milliseconds (kInfinite: without limit).
  // Returns true when the event was set, false on timeout.
  bool Wait(std::int64_t timeoutMs = kInfinite);
  bool IsSet() const;

 private:
  Mode m_mode;
  bool m_bSet;
  mutable std::mutex m_lock;
  std::condition_variable m_cond;
};

}  // namespace nalto
