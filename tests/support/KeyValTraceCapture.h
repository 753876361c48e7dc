#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "TraceOut.h"

// Collects every trace line while it lives (printed texts reach the trace as
// well) and restores the previous sink afterwards.
class KeyValTraceCapture {
 public:
  KeyValTraceCapture() { m_prev = SetTraceSink(&KeyValTraceCapture::Sink, this); }
  ~KeyValTraceCapture() { SetTraceSink(m_prev, nullptr); }
  KeyValTraceCapture(const KeyValTraceCapture&) = delete;
  KeyValTraceCapture& operator=(const KeyValTraceCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
  }
  // Number of captured lines equal to text.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const auto& l : m_lines) n += (l == text);
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.clear();
  }

 private:
  static void Sink(void* ctx, const char* text) {
    auto* self = static_cast<KeyValTraceCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->m_lock);
    self->m_lines.emplace_back(text);
  }
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
  TraceSinkFn m_prev = nullptr;
};
