#pragma once
#include <cstdint>
#include <memory>
#include <thread>

class DQueue;

namespace nalto {

// A named thread running a plain function, with no queues of its own. The
// function is expected to read a queue and end when it takes the exit message
// that Stop posts there.
class DTask {
 public:
  typedef std::uint32_t (*ThreadFn)(void* arg);

  // The priority is accepted for the callers' sake: every task thread runs at
  // the process's own priority.
  DTask(ThreadFn fn, void* arg, const char* name, std::uint8_t priority, std::int32_t unused1 = 0,
        std::int32_t unused2 = 0);
  virtual ~DTask();
  DTask(const DTask&) = delete;
  DTask& operator=(const DTask&) = delete;

  // Posts the exit message to the queue, waits for the thread to end, and
  // deletes this object. Must not be called from the thread itself.
  void Stop(DQueue* queue);

  const char* GetName() const { return m_szName; }
  bool IsRunning() const { return m_hThread != nullptr; }

 private:
  char m_szName[32];
  std::uint32_t m_nThreadId = 0;
  std::unique_ptr<std::thread> m_hThread;
};

}  // namespace nalto
