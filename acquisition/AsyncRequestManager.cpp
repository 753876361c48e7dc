/*
 * Hands out request entries under unused IDs and takes them back once their outcome has been read.
 * m_AllEntries owns the entries for the manager's whole life, while m_FreeList and m_Active hold
 * plain pointers to them. An entry moves from the free list to the active map in NewRequest, is
 * marked finished by CompleteRequest, and goes back through RetireLocked when QueryState or
 * TakeResponse reads it. Methods ending in Locked expect the caller to hold m_Lock.
 */
#include "AsyncRequestManager.h"

#include <cstring>
#include <mutex>
#include <new>

#include "TraceOut.h"

namespace nalto {

AsyncRequestManager::AsyncRequestManager() {
  std::lock_guard<DMutex> g(m_Lock);
  if (m_bPrepared) return;
  m_AllEntries.reserve(kInitialEntries);
  for (std::size_t i = 0; i < kInitialEntries; ++i) {
    AsyncRequestEntry* e = CreateEntryLocked();
    // Running out of memory here is not fatal: NewRequest makes further entries on demand when the
    // free list is empty.
    if (!e) break;
    m_FreeList.push_back(e);
  }
  m_bPrepared = true;
}

AsyncRequestManager::~AsyncRequestManager() {
  std::lock_guard<DMutex> g(m_Lock);
  m_Active.clear();
  m_FreeList.clear();
  m_AllEntries.clear();
}

AsyncRequestManager& AsyncRequestManager::Global() {
  // Never destroyed: collector threads may still use it while the process
  // exits.
  static AsyncRequestManager* instance = new AsyncRequestManager;
  return *instance;
}

AsyncRequestEntry* AsyncRequestManager::CreateEntryLocked() {
  try {
    // The vector holds owning pointers, so an entry's address stays valid when the vector grows.
    m_AllEntries.push_back(std::make_unique<AsyncRequestEntry>());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return m_AllEntries.back().get();
}

void AsyncRequestManager::RetireLocked(AsyncRequestEntry* entry) {
  entry->Reset();
  m_FreeList.push_back(entry);
}

std::uint32_t AsyncRequestManager::NextIdLocked() {
  // 0 marks a free entry; an ID still in use is never handed out twice.
  do {
    // The counter wraps after 0xFFFFFFFF: 0 is skipped and 1 is tried, then 2 if 1 is still
    // active.
    ++m_nLastId;
  } while (m_nLastId == 0 || m_Active.count(m_nLastId) != 0);
  return m_nLastId;
}

void AsyncRequestManager::ClearOldEntriesLocked() {
  PrintOut("Warning: Clearing AsyncCmd Status Entries (too many old entries exist)\n");
  for (auto it = m_Active.begin(); it != m_Active.end();) {
    // Pending entries are kept because their owners still hold the pointer, so the map can stay
    // above kActiveLimit.
    if (it->second->m_nState != AsyncRequestEntry::kStatePending) {
      RetireLocked(it->second);
      it = m_Active.erase(it);
    } else {
      ++it;
    }
  }
}

AsyncRequestEntry* AsyncRequestManager::NewRequest() {
  std::lock_guard<DMutex> g(m_Lock);
  AsyncRequestEntry* e = nullptr;
  if (!m_FreeList.empty()) {
    e = m_FreeList.front();
    m_FreeList.pop_front();
  } else {
    e = CreateEntryLocked();
    if (!e) return nullptr;
  }
  e->Reset();
  e->m_nState = AsyncRequestEntry::kStatePending;
  // The size is checked before the new entry joins, so a map of 200 passes and one of 201 is
  // cleared.
  if (m_Active.size() > kActiveLimit) ClearOldEntriesLocked();
  e->m_nId = NextIdLocked();
  try {
    m_Active.emplace(e->m_nId, e);
  } catch (const std::bad_alloc&) {
    RetireLocked(e);
    return nullptr;
  }
  return e;
}

void AsyncRequestManager::CompleteRequest(AsyncRequestEntry* entry) {
  if (!entry) return;
  std::lock_guard<DMutex> g(m_Lock);
  entry->m_nState = AsyncRequestEntry::kStateFinished;
  if (entry->m_nFlags & AsyncRequestEntry::kFlagRetireOnFinish) {
    // The lookup needs m_nId, so it comes before RetireLocked, which sets the ID to 0.
    auto it = m_Active.find(entry->m_nId);
    if (it != m_Active.end() && it->second == entry) m_Active.erase(it);
    RetireLocked(entry);
  }
}

std::int32_t AsyncRequestManager::QueryState(std::uint32_t id, std::uint32_t* state) {
  if (!state) return -1;
  std::lock_guard<DMutex> g(m_Lock);
  auto it = m_Active.find(id);
  if (it == m_Active.end()) return -1;
  AsyncRequestEntry* e = it->second;
  *state = e->m_nState;
  if (e->m_nState == AsyncRequestEntry::kStateFinished) {
    // The state was copied out above because RetireLocked overwrites it with the free state.
    m_Active.erase(it);
    RetireLocked(e);
  }
  return 0;
}

std::int32_t AsyncRequestManager::TakeResponse(std::uint32_t id, std::uint32_t* state, std::int32_t* result,
                                               void* dest, std::int32_t* length) {
  if (!state || !result || !length) return -1;
  std::lock_guard<DMutex> g(m_Lock);
  *state = 0;
  auto it = m_Active.find(id);
  if (it == m_Active.end()) return -1;
  AsyncRequestEntry* e = it->second;
  *state = e->m_nState;
  if (e->m_nState != AsyncRequestEntry::kStateFinished) return 0;
  *result = e->m_nResult;
  const std::uint32_t n =
      e->m_nResponseLength < e->m_nResponseCapacity ? e->m_nResponseLength : e->m_nResponseCapacity;
  // With a response of 100 bytes, a *length of 64 becomes 100 and -2 is returned; a second call
  // with 100 then succeeds.
  if (*length < 0 || static_cast<std::uint32_t>(*length) < n || (n > 0 && !dest)) {
    *length = static_cast<std::int32_t>(n);
    return -2;
  }
  if (n > 0) std::memcpy(dest, e->m_Response, n);
  *length = static_cast<std::int32_t>(n);
  m_Active.erase(it);
  RetireLocked(e);
  return 0;
}

std::size_t AsyncRequestManager::GetActiveCount() const {
  std::lock_guard<DMutex> g(m_Lock);
  return m_Active.size();
}

std::size_t AsyncRequestManager::GetFreeCount() const {
  std::lock_guard<DMutex> g(m_Lock);
  return m_FreeList.size();
}

std::size_t AsyncRequestManager::GetEntryCount() const {
  std::lock_guard<DMutex> g(m_Lock);
  return m_AllEntries.size();
}

}  // namespace nalto
