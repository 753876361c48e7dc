#include "Filter.h"

#include <nalto/DQueue.h>
#include <nalto/GenericData.h>
#include "ThreadCpu.h"
#include "TraceOut.h"

namespace nalto {

Filter::Filter(const char* name) : DTaskBase(name, 0) {}

Filter::~Filter() { StopFilter(); }

std::int32_t Filter::StartFilter() { return StartTask(8); }

void Filter::StopFilter() { DeleteTaskAhead(); }

void Filter::Reset() { m_nLastId.store(-1, std::memory_order_relaxed); }

std::int32_t Filter::GetFilterKind() { return FILTER_KIND_BASE; }

std::int32_t Filter::NewConversion(DFilterMsg* msg) {
  if (msg) msg->Release();
  return 0;
}

std::int32_t Filter::Reply(DFilterMsg* msg, std::uint32_t code, std::int32_t status, GenericData* result) {
  if (!msg) {
    if (result) result->Release();
    return -1;
  }
  DQueue* back = msg->m_pReplyQueue;
  msg->m_nId = code & 0xFFFFu;
  msg->m_lParam = status;
  msg->m_pDestQueue = back;
  msg->m_pReplyQueue = GetInputQueue();
  msg->m_pFilter = this;
  msg->SetResult(result);
  if (!back) {
    msg->Release();
    return -1;
  }
  back->Post(msg);
  return 0;
}

std::int32_t Filter::PostRequest(DFilterMsg* msg) {
  // Counted before it can be taken, so that TryConvertHere never passes it.
  // Requests posted otherwise (PostMsg) are not counted and not waited for.
  m_nQueued.fetch_add(1, std::memory_order_relaxed);
  msg->m_bCountedRequest = true;
  if (PostMsg(msg) != 0) {
    msg->m_bCountedRequest = false;
    m_nQueued.fetch_sub(1, std::memory_order_relaxed);
    return -1;
  }
  return 0;
}

bool Filter::TryConvertHere(DFilterMsg* msg) {
  std::unique_lock<std::mutex> g(*m_pConvertLock, std::try_to_lock);
  // The count is only lowered under the lock, after its request: 0 here
  // means every request posted earlier has been handled.
  if (!g.owns_lock() || m_nQueued.load(std::memory_order_relaxed) != 0) return false;
  NewConversion(msg);
  return true;
}

std::uint32_t Filter::TaskEntry() {
  m_nTid.store(CurrentThreadTid(), std::memory_order_release);
  for (;;) {
    DMsg* msg = GetMsg(-1);
    if (!msg) {
      TraceOut("FilterTask(): Timed out\n");
      continue;
    }
    if (msg->m_nId == FILTER_MSG_CONVERT) {
      if (auto* fmsg = dynamic_cast<DFilterMsg*>(msg)) {
        std::lock_guard<std::mutex> g(*m_pConvertLock);
        // Read before the request is handled: the reply may be gone at once.
        const bool counted = fmsg->m_bCountedRequest;
        NewConversion(fmsg);
        if (counted) m_nQueued.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
    }
    TraceOut("Filter Msg: 0x%02X\n", msg->m_nId);
    msg->Release();
  }
}

}  // namespace nalto
