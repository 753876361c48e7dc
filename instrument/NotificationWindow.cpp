/*
 * Keeps posted messages in a first-in, first-out queue guarded by one mutex, with a condition
 * variable to wake a waiting reader, and hands out process-wide numbers for message names.
 */
#include <nalto/NotificationWindow.h>

#include <chrono>
#include <map>
#include <string>

bool NotificationWindow::PostMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
  // Notified under the lock, so that the poster is done with the window
  // before its owner can take the message and destroy it.
  std::lock_guard<std::mutex> g(m_lock);
  m_queue.push_back(Message{msg, wParam, lParam});
  m_cond.notify_one();
  return true;
}

bool NotificationWindow::GetMessage(Message* out, std::int32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  auto ready = [this] { return !m_queue.empty(); };
  // Negative waits without limit, zero only looks; the predicate is tested again after a spurious
  // wake-up.
  if (timeoutMs < 0) {
    m_cond.wait(g, ready);
  } else if (!m_cond.wait_for(g, std::chrono::milliseconds(timeoutMs), ready)) {
    return false;
  }
  if (out) *out = m_queue.front();
  m_queue.pop_front();
  return true;
}

std::size_t NotificationWindow::Pending() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_queue.size();
}

std::uint32_t RegisterWindowMessageA(const char* name) {
  if (!name || !*name) return 0;
  static std::mutex lock;
  static std::map<std::string, std::uint32_t> table;
  std::lock_guard<std::mutex> g(lock);
  auto it = table.find(name);
  if (it != table.end()) return it->second;
  // Entries are never removed, so the table size gives each new name the next number: 0xC000, then
  // 0xC001.
  std::uint32_t id = 0xC000u + static_cast<std::uint32_t>(table.size());
  table.emplace(name, id);
  return id;
}
