/*
 * Formats printf-style messages and passes them to one process-wide sink. The output functions all
 * go through Deliver, which holds the sink's lock from the first lookup until the sink has
 * returned. Until a sink is set, the NALTO_TRACE environment variable decides once whether text
 * goes to standard error or nowhere.
 */
#include "TraceOut.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

void StderrSink(void*, const char* text) { std::fputs(text, stderr); }

struct Sink {
  std::mutex lock;
  TraceSinkFn fn = nullptr;
  void* context = nullptr;
  bool resolved = false;
};

Sink& TheSink() {
  // Never destroyed: any thread may still trace while the process exits.
  static Sink* sink = new Sink;
  return *sink;
}

void Resolve(Sink& s) {
  if (s.resolved) return;
  s.resolved = true;
  const char* env = std::getenv("NALTO_TRACE");
  if (env && std::strcmp(env, "1") == 0) s.fn = StderrSink;
}

void Deliver(const char* prefix, const char* format, va_list ap) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> g(s.lock);
  Resolve(s);
  if (!s.fn) return;
  char buf[1024];
  // Formatting uses up an argument list, so the first pass works on a copy and leaves ap for a
  // possible second pass.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  std::string text = prefix;
  // vsnprintf returns the full length without the terminator: 1023 characters fit in buf, while
  // 1024 need the larger string.
  if (n >= 0 && static_cast<size_t>(n) >= sizeof buf) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, ap);
    big.resize(static_cast<size_t>(n));
    text += big;
  } else if (n > 0) {
    text += buf;
  }
  // Runs under the lock, so sink calls do not overlap; a sink must not trace or set the sink
  // itself, as the mutex is not recursive.
  s.fn(s.context, text.c_str());
}

}  // namespace

namespace nalto {

void TraceOut(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Deliver("", format, ap);
  va_end(ap);
}

void PrintOut(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  std::vfprintf(stdout, format, copy);
  std::fflush(stdout);
  va_end(copy);
  Deliver("", format, ap);
  va_end(ap);
}

void DebugOut(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Deliver("[debug] ", format, ap);
  va_end(ap);
}

}  // namespace nalto

TraceSinkFn SetTraceSink(TraceSinkFn fn, void* context) {
  Sink& s = TheSink();
  std::lock_guard<std::mutex> g(s.lock);
  // Resolving first keeps a later trace from replacing fn with the environment's choice, and makes
  // the returned old sink the one in force.
  Resolve(s);
  TraceSinkFn old = s.fn;
  s.fn = fn;
  s.context = context;
  return old;
}

// Passing the text as an argument keeps percent signs in it from being read as format directives.
void TraceSinkWrite(const char* text) { nalto::TraceOut("%s", text ? text : ""); }
