#include "DataMsg.h"

#include <mutex>
#include <new>
#include <vector>

DataMsg::DataMsg(std::uint32_t id, std::int32_t param, DQueue* replyQueue, GenericData* object,
                 GenericData* object2, std::int32_t value, std::int32_t value2)
    : DMsg(id, param, replyQueue, nullptr, 0),
      m_pObject(object),
      m_lValue(value),
      m_pObject2(object2),
      m_lValue2(value2) {}

DataMsg::~DataMsg() = default;

namespace {

// Blocks of sizeof(DataMsg) kept for reuse. Bounded, so a burst does not
// keep its memory for ever; the list itself is reserved once.
class DataMsgStore {
 public:
  static constexpr std::size_t kMaxFree = 1024;

  DataMsgStore() { m_free.reserve(kMaxFree); }
  ~DataMsgStore() {
    for (void* p : m_free) ::operator delete(p);
  }

  void* Take() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_free.empty()) return nullptr;
    void* p = m_free.back();
    m_free.pop_back();
    return p;
  }
  bool Give(void* p) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_free.size() >= kMaxFree) return false;
    m_free.push_back(p);
    return true;
  }

 private:
  std::mutex m_lock;
  std::vector<void*> m_free;
};

// Never destroyed: messages may still be released while the process exits.
DataMsgStore& Store() {
  static DataMsgStore* store = new DataMsgStore;
  return *store;
}

}  // namespace

void* DataMsg::operator new(std::size_t size) {
  if (size == sizeof(DataMsg))
    if (void* p = Store().Take()) return p;
  return ::operator new(size);
}

void DataMsg::operator delete(void* p, std::size_t size) {
  if (!p) return;
  if (size == sizeof(DataMsg) && Store().Give(p)) return;
  ::operator delete(p);
}

void* DataMsg::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Called only when a constructor throws after the nothrow form allocated.
void DataMsg::operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p, sizeof(DataMsg)); }
