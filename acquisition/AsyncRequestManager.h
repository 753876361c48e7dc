#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "AsyncRequestEntry.h"
#include <nalto/DMutex.h>

namespace nalto {

// Host-side bookkeeping of asynchronous requests. A request gets an entry
// with a new ID (NewRequest); its owner fills name and data, answers it and
// calls CompleteRequest; anyone holding the ID then reads the state
// (QueryState) or the state, result and response (TakeResponse). A finished
// entry is read once: the read removes it from the active map.
//
// Entries are created in advance (kInitialEntries) and recycled: an entry
// goes back to the free list when it leaves the active map in any way other
// than while pending, so a long-running process that keeps making requests
// holds only as many entries as were ever outstanding at once. The owner of
// an entry must not touch it after CompleteRequest.
//
// All operations are thread-safe; one lock guards the map and the lists.
class AsyncRequestManager {
 public:
  static constexpr std::size_t kInitialEntries = 10;
  // When the active map holds more than this many entries, the next
  // NewRequest drops every entry that is not pending.
  static constexpr std::size_t kActiveLimit = 200;

  AsyncRequestManager();
  virtual ~AsyncRequestManager();
  AsyncRequestManager(const AsyncRequestManager&) = delete;
  AsyncRequestManager& operator=(const AsyncRequestManager&) = delete;

  // The process-wide instance used by the emulated instrument.
  static AsyncRequestManager& Global();

  // A free entry (a new one when none is free; null if that fails) with a
  // new ID, state pending, flags 0 and empty name, data and response,
  // entered into the active map. The caller fills name, data and length.
  AsyncRequestEntry* NewRequest();
  // Marks the entry finished. With the retire flag set the entry leaves the
  // active map at once and is recycled. Null does nothing.
  void CompleteRequest(AsyncRequestEntry* entry);
  // 0 and the state of an active request (a finished one is removed and
  // can no longer be queried); -1 when the ID is unknown or state is null.
  std::int32_t QueryState(std::uint32_t id, std::uint32_t* state);
  // Sets *state to 0, then looks the ID up: -1 when unknown (or a null
  // state, result or length pointer). Found: *state is the entry's state.
  // A pending entry stays and 0 is returned. A finished entry yields its
  // result; when *length is at least the response length the response is
  // copied to dest, *length becomes the response length, the entry is
  // removed and 0 returned. A buffer that is too small (or a null dest for
  // a non-empty response) receives nothing: *length is set to the response
  // length needed, the entry stays so that the response can be taken with
  // a larger buffer, and -2 is returned.
  std::int32_t TakeResponse(std::uint32_t id, std::uint32_t* state, std::int32_t* result, void* dest,
                            std::int32_t* length);

  // Diagnostics: entries in the active map, on the free list, and in all.
  std::size_t GetActiveCount() const;
  std::size_t GetFreeCount() const;
  std::size_t GetEntryCount() const;

 private:
  AsyncRequestEntry* CreateEntryLocked();
  void RetireLocked(AsyncRequestEntry* entry);
  void ClearOldEntriesLocked();
  std::uint32_t NextIdLocked();

  mutable DMutex m_Lock;
  std::uint32_t m_nLastId = 0;
  std::map<std::uint32_t, AsyncRequestEntry*> m_Active;
  std::deque<AsyncRequestEntry*> m_FreeList;
  std::vector<std::unique_ptr<AsyncRequestEntry>> m_AllEntries;
  bool m_bPrepared = false;
};

}  // namespace nalto
