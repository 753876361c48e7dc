#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include <nalto/NaltoExport.h>

// The target of posted notifications. An application creates one, owns it
// and pumps it from its own thread: PostMessage never blocks, GetMessage
// waits for the next message with a timeout. A pointer to a window is what
// the instrument's registration calls take as a window handle.
class NALTO_API NotificationWindow {
 public:
  struct Message {
    std::uint32_t msg;
    std::uintptr_t wParam;
    std::intptr_t lParam;
  };

  NotificationWindow() = default;
  NotificationWindow(const NotificationWindow&) = delete;
  NotificationWindow& operator=(const NotificationWindow&) = delete;

  // Queues a message; returns true.
  bool PostMessage(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam);
  // Takes the oldest message, waiting up to timeoutMs (negative: without
  // limit). Returns false on timeout.
  bool GetMessage(Message* out, std::int32_t timeoutMs);
  std::size_t Pending() const;

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_cond;
  std::deque<Message> m_queue;
};

typedef NotificationWindow* HWND;

// Process-wide table of registered message names: the same name always gives
// the same number, numbers start at 0xC000. 0 for a null or empty name.
NALTO_API std::uint32_t RegisterWindowMessageA(const char* name);
