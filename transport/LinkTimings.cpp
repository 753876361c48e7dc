#include "NetTimings.h"
#include "SerialTimings.h"

namespace nalto {

namespace {

template <class D>
D Div(D d, int divisor) {
  if (divisor <= 1) return d;
  D r = d / divisor;
  return r.count() < 1 ? D(1) : r;
}

}  // namespace

NetTimings NetTimings::Scaled(int divisor) const {
  NetTimings t = *this;
  for (auto* d : {&t.statusStart, &t.statusPass, &t.quietLoss, &t.reconnectDelay, &t.heartbeatPeriod,
                  &t.heartbeatTraffic, &t.heartbeatIdle, &t.connectTimeout})
    *d = Div(*d, divisor);
  return t;
}

SerialTimings SerialTimings::Scaled(int divisor) const {
  SerialTimings t = *this;
  // The read and write time-outs stay: they only guard against a peer
  // that stopped, never pass in a healthy exchange, and a loaded machine
  // must not turn them into failures.
  for (auto* d :
       {&t.statusStart, &t.linePass, &t.statusPass, &t.quietLoss, &t.reconnectDelay, &t.heartbeatPeriod,
        &t.heartbeatTraffic, &t.readPoll, &t.receiveLockWait, &t.openSettle, &t.sendRetry})
    *d = Div(*d, divisor);
  return t;
}

}  // namespace nalto
