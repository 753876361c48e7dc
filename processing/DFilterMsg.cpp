#include "DFilterMsg.h"

#include <cstdlib>
#include <mutex>

#include "GenericData.h"

namespace {

// Cache of freed message blocks, linked through their first bytes. Bounded,
// so that a burst does not pin memory for ever.
struct MsgCache {
  struct Node {
    Node* next;
  };
  static constexpr int kMaxCached = 256;
  std::mutex lock;
  Node* head = nullptr;
  int count = 0;

};

// Never destroyed: a message may be released during process exit after
// function statics are gone. The cached blocks stay reachable from it.
MsgCache& Cache() {
  static MsgCache* cache = new MsgCache;
  return *cache;
}

void* TakeCached() {
  MsgCache& c = Cache();
  std::lock_guard<std::mutex> g(c.lock);
  MsgCache::Node* n = c.head;
  if (n) {
    c.head = n->next;
    --c.count;
  }
  return n;
}

bool PutCached(void* p) {
  MsgCache& c = Cache();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.count >= MsgCache::kMaxCached) return false;
  auto* n = static_cast<MsgCache::Node*>(p);
  n->next = c.head;
  c.head = n;
  ++c.count;
  return true;
}

}  // namespace

static_assert(sizeof(DFilterMsg) >= sizeof(void*), "a cached block holds a link");

void* DFilterMsg::operator new(std::size_t size) {
  if (size == sizeof(DFilterMsg)) {
    if (void* p = TakeCached()) return p;
  }
  return ::operator new(size);
}

void* DFilterMsg::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (size == sizeof(DFilterMsg)) {
    if (void* p = TakeCached()) return p;
  }
  return ::operator new(size, std::nothrow);
}

void DFilterMsg::operator delete(void* p) noexcept {
  if (!p) return;
  if (!PutCached(p)) ::operator delete(p);
}

void DFilterMsg::operator delete(void* p, const std::nothrow_t&) noexcept { DFilterMsg::operator delete(p); }

DFilterMsg::DFilterMsg(DQueue* replyQueue, GenericData* source, GenericData* reference,
                       DataBlock* block, MetaVals* metaVals, ScanInfo* scanInfo)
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
