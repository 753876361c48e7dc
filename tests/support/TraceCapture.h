#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "TraceOut.h"

namespace nalto {

// Collects every trace text while it lives (printed texts reach the trace
// as well) and puts the previous sink back afterwards. Captures nest: an
// inner one hands the trace back to the outer one when it ends.
class TraceCapture {
 public:
  TraceCapture() : m_pOuter(s_pActive.load()) {
    m_prev = SetTraceSink(&TraceCapture::Sink, this);
    s_pActive.store(this);
  }
  ~TraceCapture() {
    SetTraceSink(m_prev, m_prev == &TraceCapture::Sink ? m_pOuter : nullptr);
    s_pActive.store(m_pOuter);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Each traced text, in order.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
  }
  // All traced texts joined.
  std::string Text() const {
    std::lock_guard<std::mutex> g(m_lock);
    std::string all;
    for (const auto& l : m_lines) all += l;
    return all;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines.size();
  }
  // Number of traced texts equal to `text`.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const auto& l : m_lines) n += (l == text);
    return n;
  }
  // Number of traced texts that contain `part`.
  int CountContaining(const std::string& part) const {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const auto& l : m_lines) n += (l.find(part) != std::string::npos);
    return n;
  }
  // Whether the joined text contains `part`, and how often.
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }
  std::size_t Occurrences(const std::string& part) const {
    const std::string all = Text();
    std::size_t n = 0;
    for (std::size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.clear();
  }

 private:
  static void Sink(void* ctx, const char* text) {
    auto* self = static_cast<TraceCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->m_lock);
    self->m_lines.emplace_back(text);
  }
  mutable std::mutex m_lock;
  std::vector<std::string> m_lines;
  TraceSinkFn m_prev = nullptr;
  TraceCapture* const m_pOuter;
  static inline std::atomic<TraceCapture*> s_pActive{nullptr};
};

}  // namespace nalto
