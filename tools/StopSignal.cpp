/*
 * Turns SIGINT and SIGTERM into one flag for polling once Install has run.
 */
#include "StopSignal.h"

#include <signal.h>

#include <atomic>

namespace {
std::atomic<bool> g_requested{false};
// A handler may touch only lock-free atomics, hence the compile-time check.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) { g_requested.store(true); }
}  // namespace

void StopSignal::Install() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool StopSignal::Requested() { return g_requested.load(); }
