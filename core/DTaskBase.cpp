/*
 * Runs a task as one thread fed by two queues, one for DMsg objects and one for plain 32-bit
 * values. StartTask makes the queues and the data mutex, then holds its caller until the new
 * thread reports that it is running. Shutdown travels through the input queue: DeleteTask posts an
 * exit message, GetMsg turns it into a thrown TaskExitSignal, and StaticTaskEntry catches that and
 * ends the thread. A body that does not call GetMsg has to return by itself, or the join waits for
 * ever.
 */
#include <nalto/DTaskBase.h>

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "TraceOut.h"

using namespace nalto;

namespace {
std::atomic<std::uint32_t> g_nextThreadId{1};

void CopyName(char (&dst)[32], const char* src, const char* fallback) {
  const char* s = src ? src : fallback;
  std::strncpy(dst, s, 31);
  dst[31] = '\0';
}
}  // namespace

DTaskBase::DTaskBase(const char* name, std::uint8_t priority, std::int32_t) : m_nPriority(priority) {
  CopyName(m_szName, name, "");
}

DTaskBase::~DTaskBase() {
  // Joined first: the body may use the queues and the mutex until its thread has ended.
  DeleteTask();
  // Messages still queued behind the exit message (or posted after the body
  // ended) belong to this task: release them rather than leak them.
  if (m_pInputQueue) {
    std::uint8_t err = 0;
    while (auto* msg = static_cast<DMsg*>(m_pInputQueue->Accept(&err))) msg->Release();
  }
  delete m_pDataMutex;
  delete m_pInputQueue;
  delete m_pEventQueue;
}

std::int32_t DTaskBase::StartTask(std::int32_t queueSize) {
  // Whatever an earlier call made is kept, so a retry after -1 creates only what is still missing.
  if (!m_pInputQueue) {
    m_pInputQueue = new (std::nothrow) DQueue(queueSize);
    if (!m_pInputQueue) return -1;
  }
  if (!m_pEventQueue) {
    m_pEventQueue = new (std::nothrow) DQueue(queueSize);
    if (!m_pEventQueue) return -1;
  }
  if (!m_pDataMutex) {
    m_pDataMutex = new (std::nothrow) DMutex();
    if (!m_pDataMutex) return -1;
  }
  // Set before the thread exists; stored later, it could overwrite the thread's 2 and leave the
  // loop below spinning for ever.
  m_nState.store(1);
  m_nThreadId = g_nextThreadId.fetch_add(1);
  try {
    m_hThread = std::make_unique<std::thread>([this] { m_nExitCode = StaticTaskEntry(this); });
  } catch (const std::system_error&) {
    m_hThread.reset();
    TraceOut("DTaskBase::StartTask(%s): Failed\n", m_szName);
    return -1;
  }
  while (m_nState.load(std::memory_order_acquire) != 2) std::this_thread::yield();
  return 0;
}

std::uint32_t DTaskBase::StaticTaskEntry(void* task) {
  auto* self = static_cast<DTaskBase*>(task);
  // The task's name on its thread (as far as the 15 characters the system
  // keeps), so that debuggers, top and profilers tell the tasks apart.
  char name[16] = {};
  const char* full = self->m_szName[0] ? self->m_szName : "nalto task";
  std::memcpy(name, full, std::min(std::strlen(full), sizeof name - 1));
  pthread_setname_np(pthread_self(), name);
  self->m_nState.store(2, std::memory_order_release);
  // The exit signal unwinds the body's stack, so its locals are destroyed. Another exception type
  // would leave the thread function and terminate the process.
  try {
    return self->TaskEntry();
  } catch (const TaskExitSignal&) {
    return 0;
  }
}

// On -1 the message was not queued and still belongs to the caller.
std::int32_t DTaskBase::PostMsg(DMsg* msg) {
  if (!m_pInputQueue || !msg) return -1;
  msg->m_pDestQueue = m_pInputQueue;
  m_pInputQueue->Post(msg);
  return 0;
}

std::int32_t DTaskBase::PostEvent(std::uint32_t value) {
  if (!m_pEventQueue) return -1;
  m_pEventQueue->Post(reinterpret_cast<void*>(static_cast<std::uintptr_t>(value)));
  return 0;
}

// A timeout of 0 polls and -1 waits without limit, which Pend spells as 0. Other values are
// milliseconds cast to unsigned, so -2 would wait 4294967294 ms, about 49 days.
void* DTaskBase::Take(DQueue* q, std::int32_t timeoutMs) {
  if (!q) return nullptr;
  std::uint8_t err = 0;
  if (timeoutMs == 0) return q->Accept(&err);
  if (timeoutMs == -1) return q->Pend(0, &err);
  return q->Pend(static_cast<std::uint32_t>(timeoutMs), &err);
}

DMsg* DTaskBase::GetMsg(std::int32_t timeoutMs) {
  auto* msg = static_cast<DMsg*>(Take(m_pInputQueue, timeoutMs));
  if (msg && msg->m_nId == TASK_MSG_EXIT) {
    msg->Release();
    throw TaskExitSignal{};
  }
  return msg;
}

// An event of value 0 reads the same as a timeout or an absent queue.
std::uint32_t DTaskBase::WaitOnEvent(std::int32_t timeoutMs) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(Take(m_pEventQueue, timeoutMs)));
}

std::int32_t DTaskBase::LockData() { return m_pDataMutex ? m_pDataMutex->Lock() : -1; }

std::int32_t DTaskBase::UnlockData() { return m_pDataMutex ? m_pDataMutex->Unlock() : -1; }

// The exit message goes behind those already queued, so the body still gets them first. Clearing
// m_hThread makes a second call, such as the destructor's, do nothing. Call it from another
// thread, as a thread cannot join itself.
void DTaskBase::DeleteTask() {
  if (!m_pInputQueue || !m_hThread) return;
  m_pInputQueue->Post(new DMsg(TASK_MSG_EXIT, 0, m_pInputQueue, m_pInputQueue, 0));
  WaitForDeath();
  m_hThread.reset();
}

// Here the exit message overtakes the queued ones, which stay behind for the destructor to
// release.
void DTaskBase::DeleteTaskAhead() {
  if (!m_pInputQueue || !m_hThread) return;
  m_pInputQueue->PostOpt(new DMsg(TASK_MSG_EXIT, 0, m_pInputQueue, m_pInputQueue, 0), Q_POST_FRONT);
  WaitForDeath();
  m_hThread.reset();
}

void DTaskBase::WaitForDeath() {
  if (m_hThread && m_hThread->joinable()) m_hThread->join();
}
