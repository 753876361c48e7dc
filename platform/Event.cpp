#include "Event.h"

namespace nalto {

Event::Event(Mode mode, bool initiallySet) : m_mode(mode), m_bSet(initiallySet) {}

void Event::Set() {
  // Notified under the lock: a waiter that returns may destroy the event
  // at once, and must not find the setter still inside it.
  std::lock_guard<std::mutex> g(m_lock);
  m_bSet = true;
  if (m_mode == Mode::AutoReset)
    m_cond.notify_one();
  else
    m_cond.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(m_lock);
  m_bSet = false;
}

bool Event::Wait(std::int64_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  auto ready = [this] { return m_bSet; };
  if (timeoutMs < 0) {
    m_cond.wait(g, ready);
  } else if (!m_cond.wait_for(g, std::chrono::milliseconds(timeoutMs), ready)) {
    return false;
  }
  if (m_mode == Mode::AutoReset) m_bSet = false;
  return true;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bSet;
}

}  // namespace nalto
