#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "DFilterMsg.h"
#include <nalto/DTaskBase.h>

class GenericData;

namespace nalto {

// Filter kinds (slot 3 of the filter interface).
constexpr std::int32_t FILTER_KIND_BASE = 1;
constexpr std::int32_t FILTER_KIND_CREATOR = 3;
constexpr std::int32_t FILTER_KIND_COADDER = 0x10;
constexpr std::int32_t FILTER_KIND_REJECTOR = 0x21;

// A processing step: a task that takes one source object of a scan, makes
// one result object from it and answers the data manager. Each filter
// handles its requests one at a time in arrival order, on its own thread or,
// when the data manager asks for it and the filter has nothing in hand or
// queued, on the data manager's thread (TryConvertHere). Either way one
// request at a time holds the filter's conversion lock, so its conversion
// state is used by one thread at a time, in request order.
//
// Construction protocol. The task body dispatches virtually into the
// filter, so its thread must not run before the most derived object is
// complete (nor after its destruction has begun). Every concrete filter
// therefore
//  - ends its constructor with StartFilter(), which starts the task: the
//    filter's thread runs from the moment the filter exists, and
//  - begins its destructor with StopFilter(), which ends the task after the
//    request it is handling; requests still queued are released unhandled
//    (a filter goes away only when no scan needs it any more, or when the
//    data manager is torn down and releases its scans itself).
// A class that is itself derived from (SBeamCreator) takes a flag from its
// subclass telling it not to start.
class Filter : public DTaskBase {
 public:
  ~Filter() override;

  // Forget the coadd or collect worked on (m_nLastId = -1).
  virtual void Reset();
  virtual std::int32_t GetFilterKind();
  // Handles one request and ends with Reply(msg, FILTER_MSG_DONE, status,
  // result) on every path. The base only releases the message.
  virtual std::int32_t NewConversion(DFilterMsg* msg);

  // Hands the message back to its sender: code, status and result set, the
  // old reply queue becomes the destination, the own input queue the reply
  // queue, m_pFilter this filter. Takes over the caller's reference to
  // `result`. 0; -1 when the message has no reply queue (it is then released
  // with everything it holds).
  std::int32_t Reply(DFilterMsg* msg, std::uint32_t code, std::int32_t status, GenericData* result);

  std::int32_t GetLastId() const { return m_nLastId.load(std::memory_order_relaxed); }

  // The two ways a request (FILTER_MSG_CONVERT) reaches the filter; both
  // are for the one thread that sends it requests (the data manager's).
  // PostRequest queues it for the filter's thread: 0, or -1 when it could
  // not be posted (the caller keeps the message). TryConvertHere handles it
  // on the calling thread, the reply included, when the filter's thread
  // neither handles a request nor has one queued: true then; false leaves
  // the message with the caller, untouched.
  std::int32_t PostRequest(DFilterMsg* msg);
  bool TryConvertHere(DFilterMsg* msg);

  // Kernel id of the task's thread once its body runs, else 0.
  std::int32_t GetThreadTid() const { return m_nTid.load(std::memory_order_acquire); }

 protected:
  explicit Filter(const char* name);

  // Starts the task (queue size 8). 0, or -1 when it could not be started.
  std::int32_t StartFilter();
  // Ends the task after the request in hand; queued ones are released.
  void StopFilter();

  std::uint32_t TaskEntry() override;

  // Id of the last coadd or collect worked on; -1 after construction and
  // Reset. Written by Reset on the data manager's thread while the task may
  // read it, hence atomic.
  std::atomic<std::int32_t> m_nLastId{-1};

 private:
  // Held around every request handled, on whichever thread. On the heap:
  // a filter may live on a stack, and a lock in stack memory that earlier
  // frames used for other locks looks like those to the thread checker.
  std::unique_ptr<std::mutex> m_pConvertLock = std::make_unique<std::mutex>();
  // Requests posted and not yet handled by the filter's thread.
  std::atomic<std::int32_t> m_nQueued{0};
  // Kernel id of the task's thread, written as its body starts.
  std::atomic<std::int32_t> m_nTid{0};
};

}  // namespace nalto
