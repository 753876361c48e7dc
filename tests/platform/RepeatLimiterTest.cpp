/*
 * Drives a RepeatLimiter with chosen times, passed to Allow or read from a fake clock, and checks
 * which messages pass and what count of suppressed ones accompanies the next that does.
 */
#include "RepeatLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TraceCapture.h"

using namespace nalto;

using namespace std::chrono_literals;
using nalto::RepeatLimiter;

namespace {

RepeatLimiter::Clock::time_point g_now{};
RepeatLimiter::Clock::time_point FakeNow() { return g_now; }

}  // namespace

TEST(RepeatLimiterTest, BurstThenOnePerIntervalWithTheHeldBackCount) {
  RepeatLimiter lim({3, 100ms});
  const RepeatLimiter::Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
    std::uint64_t heldBack;  // when allowed
  } steps[] = {
      {0ms, true, 0},    {1ms, true, 0},   {2ms, true, 0},  // the burst
      {3ms, false, 0},   {50ms, false, 0}, {101ms, false, 0},
      {102ms, true, 3},  // 100 ms after the last report
      {150ms, false, 0}, {202ms, true, 1}, {5000ms, true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    // 999 is a marker: an allowed call must overwrite it, even when nothing was held back.
    std::uint64_t held = 999;
    EXPECT_EQ(lim.Allow(t0 + s.at, &held), s.allowed);
    if (s.allowed) {
      EXPECT_EQ(held, s.heldBack);
    }
  }
  EXPECT_EQ(lim.Count(), 10u);
  // Three calls held before 102 ms plus the one at 150 ms; reporting a count along the way does
  // not clear this total.
  EXPECT_EQ(lim.HeldBack(), 4u);
}

TEST(RepeatLimiterTest, LimitedOutputShowsTheTextUnchangedAndThenTheCount) {
  RepeatLimiter lim({1, 1000ms, &FakeNow});
  TraceCapture cap;
  g_now = RepeatLimiter::Clock::time_point{} + 10s;
  for (int i = 0; i < 50; ++i) nalto::LimitedTraceOut(lim, "Warning: bad frame %d\n", i);
  // Exactly one interval after message 0, so message 50 passes and reports the 49 held back, 1 to
  // 49.
  g_now += 1s;
  nalto::LimitedPrintOut(lim, "Warning: bad frame %d\n", 50);
  EXPECT_EQ(cap.Lines(),
            (std::vector<std::string>{"Warning: bad frame 0\n", "Warning: bad frame 50\n",
                                      "Warning: 49 more of the message above were not shown\n"}));
  EXPECT_EQ(lim.Count(), 51u);
  RepeatLimiter::ResetAll();
  EXPECT_EQ(lim.Count(), 0u);
  // The fake clock has not moved since message 50, so only the reset lets this one through.
  nalto::LimitedTraceOut(lim, "Warning: bad frame %d\n", 51);
  EXPECT_EQ(cap.Lines().back(), "Warning: bad frame 51\n") << "a fresh burst after ResetAll";
}
