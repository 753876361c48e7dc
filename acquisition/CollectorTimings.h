#pragma once
#include <cstdint>

namespace nalto {

// The clock rules of the firmware collector's task loop, in milliseconds.
// The defaults are what applications get; tests pass a scaled record.
struct CollectorTimings {
  std::int32_t idlePollMs = 5000;         // wait between connection checks while idle
  std::int32_t shutdownWaitMs = 10000;    // wait after the firmware announced a shutdown
  std::int32_t lostPollMs = 2000;         // wait while the link is lost or shutting down
  std::int32_t collectPollMs = 0;         // wait between scan polls while collecting
  std::int32_t fillPollMs = 50;           // wait between polls while no scan is ready
  std::int32_t updateCollectPollMs = 10;  // the same two in scan update modes 1 and 25
  std::int32_t updateFillPollMs = 100;

  // Every wait divided by `divisor` (at least 1 ms where the default is not
  // 0). The fill time-out stays a count of polls (new-data timeout / 50),
  // so it shrinks with the fill poll wait.
  static CollectorTimings Scaled(std::int32_t divisor) {
    CollectorTimings t;
    auto s = [divisor](std::int32_t v) { return v == 0 ? 0 : (v / divisor > 0 ? v / divisor : 1); };
    t.idlePollMs = s(t.idlePollMs);
    t.shutdownWaitMs = s(t.shutdownWaitMs);
    t.lostPollMs = s(t.lostPollMs);
    t.collectPollMs = s(t.collectPollMs);
    t.fillPollMs = s(t.fillPollMs);
    t.updateCollectPollMs = s(t.updateCollectPollMs);
    t.updateFillPollMs = s(t.updateFillPollMs);
    return t;
  }
};

}  // namespace nalto
