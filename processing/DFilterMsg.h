#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

#include <nalto/DMsg.h>

class GenericData;
class MetaVals;
class ScanInfo;

namespace nalto {

class DataBlock;
class Filter;

// Message codes between the data manager and the filters.
constexpr std::uint32_t FILTER_MSG_CONVERT = 0x6010;  // request: convert the source
constexpr std::uint32_t FILTER_MSG_DONE = 0x6080;     // reply: result and status

// Reply status values (m_lParam of a FILTER_MSG_DONE).
constexpr std::int32_t FILTER_STATUS_OK = 0;
constexpr std::int32_t FILTER_STATUS_COADD_PARTIAL = 0x100;    // scan added, coadd still partial
constexpr std::int32_t FILTER_STATUS_COADD_COMPLETE = 0x101;   // scan added, coadd complete
constexpr std::int32_t FILTER_STATUS_COADD_TRUNCATED = 0x102;  // dropped partial coadd, no source
constexpr std::int32_t FILTER_STATUS_CB_LOST = 0x1001;         // centerburst lost
constexpr std::int32_t FILTER_STATUS_CB_FOUND = 0x1002;        // centerburst found again
constexpr std::int32_t FILTER_STATUS_FAILED = static_cast<std::int32_t>(0x80000001u);
constexpr std::int32_t FILTER_STATUS_REJECTED = static_cast<std::int32_t>(0x80000002u);
constexpr std::int32_t FILTER_STATUS_BAD_SOURCE = static_cast<std::int32_t>(0x80000003u);

// The message a scan travels in between the data manager and a filter.
//
// Request (FILTER_MSG_CONVERT): the source with one reference owned by the
// message, the node's reference object (background single beam) or null,
// the scan's block, MetaVals and ScanInfo. Reply (FILTER_MSG_DONE): the
// same message handed back by Filter::Reply with the status in m_lParam,
// the result (one reference owned by the message) and the replying filter.
//
// The message owns one reference to each of source, reference and result
// for as long as it holds them: whoever takes one out (TakeSource,
// TakeResult) takes over its reference, and whatever is still held when the
// message is released goes with it. A message dropped on any path thus
// loses nothing, and a reference object stays valid while a filter works
// with it even if the data manager replaces its own reference meanwhile.
// Block, MetaVals and ScanInfo are not owned: the block holds the scan.
//
// Messages are recycled through a small process-wide cache, so the steady
// stream of requests and replies does not touch the heap.
class DFilterMsg : public DMsg {
 public:
  // A request: code FILTER_MSG_CONVERT, status 0. Takes over the caller's
  // reference to `source`; adds one to `reference`.
  DFilterMsg(DQueue* replyQueue, GenericData* source, GenericData* reference, DataBlock* block,
             MetaVals* metaVals, ScanInfo* scanInfo);
  ~DFilterMsg() override;

  // Source / result with the message's reference, which passes to the
  // caller; the message then holds none.
  GenericData* TakeSource();
  GenericData* TakeResult();
  // Replaces the result; the message takes over the caller's reference and
  // releases a result it held before.
  void SetResult(GenericData* result);

  GenericData* GetSource() const { return m_pSource; }
  GenericData* GetReference() const { return m_pReference; }
  GenericData* GetResult() const { return m_pResult; }
  DataBlock* GetBlock() const { return m_pBlock; }

  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;

  GenericData* m_pSource;
  GenericData* m_pReference;
  GenericData* m_pResult = nullptr;
  Filter* m_pFilter = nullptr;
  std::int32_t m_lReserved = 0;
  // Set by Filter::PostRequest: the request is counted among those queued
  // for the filter's thread.
  bool m_bCountedRequest = false;
  MetaVals* m_pMetaVals;
  ScanInfo* m_pScanInfo;

 private:
  // The scan's DataBlock (the base's data object field is typed for data
  // objects, which a block is not).
  DataBlock* m_pBlock;
};

}  // namespace nalto
