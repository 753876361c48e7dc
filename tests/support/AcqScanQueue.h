#pragma once
#include <cstdint>
#include <memory>

#include "CollectorMessages.h"
#include <nalto/DMsg.h>
#include <nalto/DQueue.h>
#include "DataMsg.h"
#include <nalto/GenericData.h>

namespace nalto {

// Stands in for the data manager's input queue in collector tests: takes
// what a collector posts and disposes of it as a receiver must (a scan
// message's ScanInfo reference is released with the message).
struct AcqMsgDisposer {
  void operator()(DMsg* msg) const {
    if (!msg) return;
    if (msg->m_nId == DCN_NEW_DATA) {
      auto* dm = static_cast<DataMsg*>(msg);
      if (dm->m_pObject) dm->m_pObject->Release();
    }
    msg->Release();
  }
};
using AcqMsgPtr = std::unique_ptr<DMsg, AcqMsgDisposer>;

class AcqScanQueue {
 public:
  AcqScanQueue() = default;
  ~AcqScanQueue() { Drain(); }
  AcqScanQueue(const AcqScanQueue&) = delete;
  AcqScanQueue& operator=(const AcqScanQueue&) = delete;

  DQueue* Queue() { return &m_queue; }

  // The next message, or null when none comes within timeoutMs (> 0).
  AcqMsgPtr Next(std::uint32_t timeoutMs) {
    std::uint8_t err = 0;
    return AcqMsgPtr(static_cast<DMsg*>(m_queue.Pend(timeoutMs, &err)));
  }
  // A message already queued, or null.
  AcqMsgPtr Poll() {
    std::uint8_t err = 0;
    return AcqMsgPtr(static_cast<DMsg*>(m_queue.Accept(&err)));
  }
  void Drain() {
    while (Poll()) {
    }
  }
  std::size_t Count() const { return m_queue.GetCount(); }

  static DataMsg* AsData(const AcqMsgPtr& msg) {
    return msg && msg->m_nId == DCN_NEW_DATA ? static_cast<DataMsg*>(msg.get()) : nullptr;
  }

 private:
  DQueue m_queue{8};
};

}  // namespace nalto
