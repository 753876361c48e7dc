#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>

namespace nalto {

// Bounds how often one diagnostic that outside bytes can trigger over and
// over (a malformed value list, a bad frame from a peer) is reported: the
// first `burst` occurrences pass, after that at most one per `interval`;
// every occurrence is counted. One limiter per message site, usually a
// function-local static:
//
//   static nalto::RepeatLimiter s_badEntry;
//   LimitedPrintOut(s_badEntry, "Warning: ValList found zero-length string\n");
//
// Thread-safe.
class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Config {
    std::uint32_t burst = 20;
    std::chrono::milliseconds interval{10000};
    Clock::time_point (*now)() = &Clock::now;  // the clock of Allow() without a time
  };

  RepeatLimiter() : RepeatLimiter(Config{}) {}
  explicit RepeatLimiter(Config config);
  ~RepeatLimiter();
  RepeatLimiter(const RepeatLimiter&) = delete;
  RepeatLimiter& operator=(const RepeatLimiter&) = delete;

  // Counts one occurrence at `now`; true when it is to be reported. Then
  // *heldBack (may be null) receives how many occurrences were not reported
  // since the last one that was.
  bool Allow(Clock::time_point now, std::uint64_t* heldBack = nullptr);
  bool Allow(std::uint64_t* heldBack = nullptr) { return Allow(m_config.now(), heldBack); }

  // Occurrences counted and occurrences not reported, since construction.
  std::uint64_t Count() const;
  std::uint64_t HeldBack() const;

  // Forgets the counts of every limiter in the process, so that a test that
  // has flooded a message site leaves the next test a fresh burst.
  static void ResetAll();

 private:
  const Config m_config;
  mutable std::mutex m_lock;
  std::uint64_t m_nCount = 0;
  std::uint64_t m_nHeldBack = 0;
  std::uint64_t m_nHeldSinceReport = 0;
  Clock::time_point m_lastReport{};
  RepeatLimiter* m_pNext = nullptr;  // the process's list of limiters
};

// PrintOut / TraceOut of the text when the limiter allows it; when earlier
// occurrences were held back, a second line tells how many.
void LimitedPrintOut(RepeatLimiter& limiter, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LimitedTraceOut(RepeatLimiter& limiter, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace nalto
