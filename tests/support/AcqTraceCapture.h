#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "TraceOut.h"

// Collects every trace text while it lives (one instance at a time).
class AcqTraceCapture {
 public:
  AcqTraceCapture() { SetTraceSink(&AcqTraceCapture::Sink, this); }
  ~AcqTraceCapture() { SetTraceSink(nullptr, nullptr); }
  AcqTraceCapture(const AcqTraceCapture&) = delete;
  AcqTraceCapture& operator=(const AcqTraceCapture&) = delete;

  // Number of traced texts equal to `text`.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const auto& t : m_texts) n += (t == text);
    return n;
  }
  // Number of traced texts that contain `part`.
  int CountContaining(const std::string& part) const {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const auto& t : m_texts) n += (t.find(part) != std::string::npos);
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_texts.clear();
  }

 private:
  static void Sink(void* ctx, const char* text) {
    auto* self = static_cast<AcqTraceCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->m_lock);
    self->m_texts.emplace_back(text);
  }
  mutable std::mutex m_lock;
  std::vector<std::string> m_texts;
};
