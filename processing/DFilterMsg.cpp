/*
 * Recycles the memory of filter messages and hands on the object references they carry. Both forms
 * of operator new try the cache first and fall back to the heap; delete offers the block back
 * before freeing it. The constructor, the Take methods and SetResult keep one rule: a non-null
 * source, reference or result pointer stands for one reference that the destructor will release.
 */
#include "DFilterMsg.h"

#include <nalto/GenericData.h>
#include "MsgBlockCache.h"

namespace nalto {

namespace {

// Blocks of sizeof(DFilterMsg) kept for reuse.
using MsgCache = MsgBlockCache<sizeof(DFilterMsg), 256>;

}  // namespace

void* DFilterMsg::operator new(std::size_t size) {
  if (size == sizeof(DFilterMsg)) {
    if (void* p = MsgCache::Take()) return p;
  }
  return ::operator new(size);
}

void* DFilterMsg::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (size == sizeof(DFilterMsg)) {
    if (void* p = MsgCache::Take()) return p;
  }
  return ::operator new(size, std::nothrow);
}

void DFilterMsg::operator delete(void* p) noexcept {
  if (!p) return;
  // Give returns false when it does not keep the block, which then goes back to the heap.
  if (!MsgCache::Give(p)) ::operator delete(p);
}

void DFilterMsg::operator delete(void* p, const std::nothrow_t&) noexcept { DFilterMsg::operator delete(p); }

DFilterMsg::DFilterMsg(DQueue* replyQueue, GenericData* source, GenericData* reference, DataBlock* block,
                       MetaVals* metaVals, ScanInfo* scanInfo)
    : DMsg(FILTER_MSG_CONVERT, 0, replyQueue, nullptr, 0),
      m_pSource(source),
      m_pReference(reference),
      m_pMetaVals(metaVals),
      m_pScanInfo(scanInfo),
      m_pBlock(block) {
  if (m_pReference) m_pReference->AddRef();
}

DFilterMsg::~DFilterMsg() {
  if (m_pSource) m_pSource->Release();
  if (m_pReference) m_pReference->Release();
  if (m_pResult) m_pResult->Release();
}

GenericData* DFilterMsg::TakeSource() {
  GenericData* s = m_pSource;
  // Cleared so that the destructor does not release what the caller now owns.
  m_pSource = nullptr;
  return s;
}

GenericData* DFilterMsg::TakeResult() {
  GenericData* r = m_pResult;
  m_pResult = nullptr;
  return r;
}

void DFilterMsg::SetResult(GenericData* result) {
  if (m_pResult == result) {
    // Already held: the caller's reference is one too many.
    if (result) result->Release();
    return;
  }
  if (m_pResult) m_pResult->Release();
  m_pResult = result;
}

}  // namespace nalto
