#pragma once
#include <chrono>

namespace nalto {

// Clock rules of the network link. The defaults are the link's own values;
// tests pass a scaled record.
struct NetTimings {
  std::chrono::milliseconds statusStart{10000};      // status thread's first wait
  std::chrono::milliseconds statusPass{2000};        // status thread's pass
  std::chrono::milliseconds quietLoss{60000};        // no transfer this long: link lost
  std::chrono::milliseconds reconnectDelay{12000};   // first reconnect wait after a forced disconnect
  std::chrono::milliseconds heartbeatPeriod{2000};   // heartbeat thread's pass
  std::chrono::milliseconds heartbeatTraffic{5000};  // traffic younger than this stands in for a heartbeat
  std::chrono::milliseconds heartbeatIdle{500};      // heartbeat thread's wait while not connected
  std::chrono::milliseconds connectTimeout{5000};    // one connection attempt

  // Every duration divided by `divisor` (at least 1 ms).
  NetTimings Scaled(int divisor) const;
};

}  // namespace nalto
