#pragma once
#include <cstdint>

namespace nalto {

// Every duration of the USB link in milliseconds. The defaults are what
// applications get; tests pass a scaled record.
struct UsbTimings {
  std::uint32_t reconnectDelay = 15000;          // after a loss, before the first attempt
  std::uint32_t genericReconnectDelay = 125000;  // the same for a generic-driver channel
  std::uint32_t reconnectInterval = 2000;        // between later attempts
  std::uint32_t settle = 1000;                   // link counts as settled after this
  std::uint32_t heartbeatPoll = 1001;            // heartbeat thread's pace when settled
  std::uint32_t heartbeatIdle = 2000;            // idle time that calls for a heartbeat
  std::uint32_t heartbeatWait = 500;             // heartbeat thread's pace otherwise
  std::uint32_t statusPoll = 2001;               // status thread's pace on a good link
  std::uint32_t manualPoll = 5000;               // status thread's pace without auto-reconnect
  std::uint32_t silenceLimit = 250000;           // no transfer for this long: link lost
  std::uint32_t pipeTimeout = 250000;            // one bulk transfer
  std::uint32_t connectPipeTimeout = 1000;       // transfers while connecting
  std::uint32_t lockTrace = 2000;                // wire lock wait between traces
  std::uint32_t tableLockWait = 2000;            // device table lock

  // Every field divided by `divisor` (at least 1 ms each).
  UsbTimings Scaled(std::uint32_t divisor) const {
    UsbTimings t = *this;
    std::uint32_t* f[] = {
        &t.reconnectDelay, &t.genericReconnectDelay, &t.reconnectInterval, &t.settle,       &t.heartbeatPoll,
        &t.heartbeatIdle,  &t.heartbeatWait,         &t.statusPoll,        &t.manualPoll,   &t.silenceLimit,
        &t.pipeTimeout,    &t.connectPipeTimeout,    &t.lockTrace,         &t.tableLockWait};
    for (auto* p : f) *p = *p / divisor ? *p / divisor : 1;
    return t;
  }
};

}  // namespace nalto
