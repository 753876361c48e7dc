#pragma once
#include <chrono>

namespace nalto {

// Clock rules of the serial link. The defaults are the link's own values;
// tests pass a scaled record.
struct SerialTimings {
  std::chrono::milliseconds statusStart{10000};     // status thread's first wait
  std::chrono::milliseconds linePass{8000};         // status pass while connected
  std::chrono::milliseconds statusPass{2000};       // status pass otherwise
  std::chrono::milliseconds quietLoss{60000};       // no heartbeat progress and no transfer this long: lost
  std::chrono::milliseconds reconnectDelay{12000};  // first reopen wait after a forced disconnect
  std::chrono::milliseconds heartbeatPeriod{2000};
  std::chrono::milliseconds heartbeatTraffic{5000};
  std::chrono::milliseconds readPoll{50};           // read thread's poll for a queued header
  std::chrono::microseconds readPerByte{10000};     // read time-out: per byte ...
  std::chrono::milliseconds readBase{10000};        // ... plus this
  std::chrono::microseconds writePerByte{10000};    // write time-out: per byte ...
  std::chrono::milliseconds writeBase{5000};        // ... plus this
  std::chrono::milliseconds receiveLockWait{1500};  // wait for the receive request's lock
  std::chrono::milliseconds openSettle{100};        // wait after opening and before closing the port
  std::chrono::milliseconds sendRetry{50};          // wait after a failed write

  // Every rule divided by `divisor` (at least 1 ms), except the read and
  // write time-outs.
  SerialTimings Scaled(int divisor) const;
};

}  // namespace nalto
