#include "DTask.h"

#include <atomic>
#include <cstring>
#include <system_error>

#include <nalto/DMsg.h>
#include <nalto/DQueue.h>
#include <nalto/TaskCodes.h>
#include "TraceOut.h"

namespace nalto {

namespace {
std::atomic<std::uint32_t> g_nextPlainThreadId{0x10000};
}

DTask::DTask(ThreadFn fn, void* arg, const char* name, std::uint8_t, std::int32_t, std::int32_t) {
  std::strncpy(m_szName, name ? name : "NoName", 31);
  m_szName[31] = '\0';
  m_nThreadId = g_nextPlainThreadId.fetch_add(1);
  try {
    m_hThread = std::make_unique<std::thread>([fn, arg] { fn(arg); });
  } catch (const std::system_error&) {
    m_hThread.reset();
    TraceOut("DTask(%s): Failed\n", m_szName);
  }
}

DTask::~DTask() {
  // Only Stop ends the thread in order; an object destroyed otherwise lets
  // its thread run on rather than terminating the process.
  if (m_hThread && m_hThread->joinable()) m_hThread->detach();
}

void DTask::Stop(DQueue* queue) {
  if (queue) queue->Post(new DMsg(TASK_MSG_EXIT, 0, queue, queue, 0));
  if (m_hThread && m_hThread->joinable()) m_hThread->join();
  m_hThread.reset();
  delete this;
}

}  // namespace nalto
