/*
 * Checks how waits on an Event end in its two reset modes, on a timeout and when another thread
 * sets it, and that trace text reaches an installed sink until the sink is replaced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Event.h"
#include "TraceOut.h"

using namespace nalto;

namespace {

using Clock = std::chrono::steady_clock;

TEST(EventTest, AutoResetWakesOnceAndConsumesSignal) {
  Event ev(Event::Mode::AutoReset);
  EXPECT_FALSE(ev.Wait(0));
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0)) << "auto-reset event must clear on a successful wait";
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
  Event ev(Event::Mode::ManualReset);
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.Wait(0));
  ev.Reset();
  EXPECT_FALSE(ev.Wait(0));
}

TEST(EventTest, TimeoutAndCrossThreadSet) {
  Event ev;
  auto t0 = Clock::now();
  EXPECT_FALSE(ev.Wait(50));
  // The bound is 5 ms below the requested 50 ms, so a wait that ends slightly early still passes.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(45));
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev.Set();
  });
  EXPECT_TRUE(ev.Wait(Event::kInfinite));
  setter.join();
}

TEST(TraceOutTest, InstalledSinkReceivesFormattedTextAndCanBeRemoved) {
  std::string got;
  auto sink = [](void* ctx, const char* text) { *static_cast<std::string*>(ctx) += text; };
  TraceSinkFn old = SetTraceSink(sink, &got);
  TraceOut("Error: value %d of %s\n", 7, "x");
  std::string longText(3000, 'a');
  TraceOut("%s\n", longText.c_str());
  // The sink writes through a pointer to got, so it must be replaced before got goes out of scope.
  SetTraceSink(old, nullptr);
  TraceOut("not captured\n");
  EXPECT_EQ(got, "Error: value 7 of x\n" + longText + "\n");
}

}  // namespace
