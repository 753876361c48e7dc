#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Allocator.h"
#include "DMsg.h"
#include "DQueue.h"
#include "TraceOut.h"

// Collects every trace text while it lives (one instance at a time).
class ProcTraceCapture {
 public:
  ProcTraceCapture() { SetTraceSink(&ProcTraceCapture::Sink, this); }
  ~ProcTraceCapture() { SetTraceSink(nullptr, nullptr); }
  ProcTraceCapture(const ProcTraceCapture&) = delete;
  ProcTraceCapture& operator=(const ProcTraceCapture&) = delete;

  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (const auto& t : m_texts) n += (t == text);
    return n;
  }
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
    auto* self = static_cast<ProcTraceCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->m_lock);
    self->m_texts.emplace_back(text);
  }
  mutable std::mutex m_lock;
  std::vector<std::string> m_texts;
};

// Number of the pool's objects that are not on its free list: allocates
// every free object (capacity 0 fits any) until the pool would have to make
// a new one, then gives them all back. Only meaningful while nothing else
// uses the pool.
template <class Pool>
int ProcObjectsInUse(Pool& pool) {
  const int total = pool.GetObjectCount();
  std::vector<ManagedData*> taken;
  for (int i = 0; i < total; ++i) {
    ManagedData* o = pool.GetFree();
    if (!o) break;
    taken.push_back(o);
  }
  const int inUse = total - static_cast<int>(taken.size());
  for (ManagedData* o : taken) o->Release();
  return inUse;
}

// Takes the next message from a queue within timeoutMs; null on timeout.
inline DMsg* ProcTakeMsg(DQueue& q, std::uint32_t timeoutMs) {
  std::uint8_t err = 0;
  return static_cast<DMsg*>(q.Pend(timeoutMs, &err));
}
