/*
 * Counts the occurrences of a message and decides which are printed. Each limiter guards its own
 * counters with its own lock and is linked into one process-wide list while it lives, so that
 * ResetAll can reach it. The print helpers ask Allow first and format the text only when it
 * agrees.
 */
#include "RepeatLimiter.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "TraceOut.h"

namespace nalto {

namespace {

struct Registry {
  std::mutex lock;
  RepeatLimiter* first = nullptr;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // outlives every static limiter
  return *registry;
}

}  // namespace

RepeatLimiter::RepeatLimiter(Config config) : m_config(config) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  m_pNext = r.first;
  r.first = this;
}

RepeatLimiter::~RepeatLimiter() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  // p points at the link itself, either the list head or a predecessor's m_pNext, so removing the
  // first entry needs no special case.
  for (RepeatLimiter** p = &r.first; *p != nullptr; p = &(*p)->m_pNext) {
    if (*p == this) {
      *p = m_pNext;
      break;
    }
  }
}

void RepeatLimiter::ResetAll() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  for (RepeatLimiter* l = r.first; l != nullptr; l = l->m_pNext) {
    // Locks are taken in the order registry, then limiter; Allow takes only the limiter's, so the
    // two cannot deadlock.
    std::lock_guard<std::mutex> gl(l->m_lock);
    l->m_nCount = l->m_nHeldBack = l->m_nHeldSinceReport = 0;
    l->m_lastReport = Clock::time_point{};
  }
}

bool RepeatLimiter::Allow(Clock::time_point now, std::uint64_t* heldBack) {
  std::lock_guard<std::mutex> g(m_lock);
  ++m_nCount;
  // With the default config, occurrences 1 to 20 pass; number 21 passes only if 10 seconds have
  // gone by since the last one reported.
  const bool allowed = m_nCount <= m_config.burst || now - m_lastReport >= m_config.interval;
  if (!allowed) {
    ++m_nHeldBack;
    ++m_nHeldSinceReport;
    return false;
  }
  if (heldBack != nullptr) *heldBack = m_nHeldSinceReport;
  m_nHeldSinceReport = 0;
  m_lastReport = now;
  return true;
}

std::uint64_t RepeatLimiter::Count() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nCount;
}

std::uint64_t RepeatLimiter::HeldBack() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nHeldBack;
}

namespace {

std::string Format(const char* format, va_list ap) {
  char buf[512];
  va_list copy;
  va_copy(copy, ap);
  // This pass uses up the copy, leaving ap intact for a second pass when the text does not fit
  // buf.
  const int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return buf;
  // The extra byte takes the terminating NUL and is trimmed off again: 600 characters need 601
  // bytes here.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, ap);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

constexpr const char* kHeldBackText = "Warning: %llu more of the message above were not shown\n";

}  // namespace

void LimitedPrintOut(RepeatLimiter& limiter, const char* format, ...) {
  std::uint64_t held = 0;
  if (!limiter.Allow(&held)) return;
  va_list ap;
  va_start(ap, format);
  const std::string text = Format(format, ap);
  va_end(ap);
  // The finished text goes through "%s", so a percent sign in it is not taken as a conversion
  // again.
  PrintOut("%s", text.c_str());
  if (held > 0) PrintOut(kHeldBackText, static_cast<unsigned long long>(held));
}

void LimitedTraceOut(RepeatLimiter& limiter, const char* format, ...) {
  std::uint64_t held = 0;
  if (!limiter.Allow(&held)) return;
  va_list ap;
  va_start(ap, format);
  const std::string text = Format(format, ap);
  va_end(ap);
  TraceOut("%s", text.c_str());
  if (held > 0) TraceOut(kHeldBackText, static_cast<unsigned long long>(held));
}

}  // namespace nalto
