#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <nalto/DMutex.h>
#include <nalto/DMsg.h>
#include <nalto/DQueue.h>
#include <nalto/NaltoExport.h>
#include <nalto/TaskCodes.h>

// Thrown by GetMsg when it takes the exit message, and caught only by the
// task thread's entry: it unwinds the task body so that nothing after that
// GetMsg call runs. It deliberately derives from nothing, so task bodies
// that catch std::exception never swallow it; a body must not catch (...)
// around GetMsg without rethrowing.
struct TaskExitSignal {};

// An active component: one thread driven by messages posted to its input
// queue, with an event queue for plain values and a recursive data lock.
class NALTO_API DTaskBase {
 public:
  DTaskBase(const char* name, std::uint8_t priority, std::int32_t unused = 0);
  virtual ~DTaskBase();
  DTaskBase(const DTaskBase&) = delete;
  DTaskBase& operator=(const DTaskBase&) = delete;

  // Creates the queues and the data lock and starts the thread; returns only
  // once the task body runs. 0 on success, -1 on failure.
  std::int32_t StartTask(std::int32_t queueSize);
  // -1 when the task was never started; otherwise posts at the back, 0.
  std::int32_t PostMsg(DMsg* msg);
  std::int32_t PostEvent(std::uint32_t value);

  const char* GetName() const { return m_szName; }
  DQueue* GetInputQueue() const { return m_pInputQueue; }
  std::int32_t GetState() const { return m_nState.load(); }
  std::uint32_t GetThreadId() const { return m_nThreadId; }
  std::uint8_t GetPriority() const { return m_nPriority; }

 protected:
  // The task body, run on the task's thread; its result is the exit code.
  virtual std::uint32_t TaskEntry() = 0;

  // 0 polls, -1 waits without limit, other values wait that many ms. Null on
  // timeout. The exit message is never returned: it ends the task.
  DMsg* GetMsg(std::int32_t timeoutMs);
  // Same timeout rules on the event queue; 0 on timeout or when empty.
  std::uint32_t WaitOnEvent(std::int32_t timeoutMs);
  std::int32_t LockData();
  std::int32_t UnlockData();

  // Ends the task: posts the exit message behind everything queued, waits for
  // the thread and clears the handle. Must not be called from the task
  // thread. Derived destructors call it before they tear down what their
  // body uses.
  void DeleteTask();
  // Ends the task ahead of what is queued: the exit message goes to the
  // front, so the body stops after the message it is handling; the messages
  // still queued are released unhandled (by the destructor, or by the owner
  // that drains the queue first). For owners being torn down, whose queued
  // work nobody waits for.
  void DeleteTaskAhead();

 private:
  static std::uint32_t StaticTaskEntry(void* task);
  void WaitForDeath();
  static void* Take(DQueue* q, std::int32_t timeoutMs);

  DQueue* m_pInputQueue = nullptr;
  DQueue* m_pEventQueue = nullptr;
  DMutex* m_pDataMutex = nullptr;
  std::atomic<std::int32_t> m_nState{0};
  std::uint8_t m_nPriority;
  char m_szName[32];
  std::uint32_t m_nThreadId = 0;
  std::unique_ptr<std::thread> m_hThread;
  std::atomic<std::uint32_t> m_nExitCode{0};
};
