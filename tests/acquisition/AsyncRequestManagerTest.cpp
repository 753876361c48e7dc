/*
 * Tests the pool behind asynchronous requests. NewRequest hands out a pending entry with an ID,
 * the completing side fills it and calls CompleteRequest, and a reader then fetches state or
 * response by ID, which uses the entry up. The helper Finish plays the completing side. The tests
 * follow an entry through that path and check how the pool grows, reuses entries and clears old
 * ones, also with several threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "AsyncRequestManager.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

constexpr std::uint32_t kPending = AsyncRequestEntry::kStatePending;
constexpr std::uint32_t kFinished = AsyncRequestEntry::kStateFinished;

// The fields are filled before CompleteRequest, because after it a reader may take the entry. The
// empty check keeps memcpy away from the null pointer an empty vector may give; the response must
// fit m_Response.
void Finish(AsyncRequestManager& m, AsyncRequestEntry* e, std::int32_t result,
            std::vector<std::uint8_t> response) {
  e->m_nResult = result;
  if (!response.empty()) std::memcpy(e->m_Response, response.data(), response.size());
  e->m_nResponseLength = static_cast<std::uint32_t>(response.size());
  m.CompleteRequest(e);
}

TEST(AsyncRequestManagerTest, EleventhOutstandingRequestCreatesAnEntryWithTheNextId) {
  AsyncRequestManager m;
  EXPECT_EQ(m.GetEntryCount(), 10u);
  std::vector<AsyncRequestEntry*> held;
  // Ten entries exist at the start, so the eleventh pass is the one that has to create an entry.
  for (int i = 0; i < 11; ++i) {
    AsyncRequestEntry* e = m.NewRequest();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->m_nId, static_cast<std::uint32_t>(i + 1));
    EXPECT_EQ(e->m_nState, kPending);
    EXPECT_EQ(e->m_nFlags, 0);
    held.push_back(e);
  }
  EXPECT_EQ(m.GetEntryCount(), 11u);
  EXPECT_EQ(m.GetFreeCount(), 0u);
  // Equal pointers would collapse in the set, so a size of 11 means no entry was handed out twice.
  EXPECT_EQ(std::set<AsyncRequestEntry*>(held.begin(), held.end()).size(), 11u);
}

TEST(AsyncRequestManagerTest, QueryStateReportsPendingUntilFinishedThenOnlyOnce) {
  AsyncRequestManager m;
  AsyncRequestEntry* e = m.NewRequest();
  const std::uint32_t id = e->m_nId;
  std::uint32_t state = 0;
  EXPECT_EQ(m.QueryState(id, &state), 0);
  EXPECT_EQ(state, kPending);
  EXPECT_EQ(m.QueryState(id, &state), 0);  // a pending request stays queryable
  Finish(m, e, 0, {});
  EXPECT_EQ(m.QueryState(id, &state), 0);
  EXPECT_EQ(state, kFinished);
  EXPECT_EQ(m.QueryState(id, &state), -1);
  EXPECT_EQ(m.QueryState(999, &state), -1);
  EXPECT_EQ(m.QueryState(id, nullptr), -1);
}

TEST(AsyncRequestManagerTest, TakeResponseCopiesOnceAndKeepsItForATooSmallBuffer) {
  AsyncRequestManager m;
  AsyncRequestEntry* e = m.NewRequest();
  const std::uint32_t id = e->m_nId;
  // Marker values: a pending request must overwrite the 77 and leave the 5 alone.
  std::uint32_t state = 77;
  std::int32_t result = 5;
  std::uint8_t buf[16] = {};
  std::int32_t len = sizeof buf;

  // Pending: state 10, nothing else touched.
  EXPECT_EQ(m.TakeResponse(id, &state, &result, buf, &len), 0);
  EXPECT_EQ(state, kPending);
  EXPECT_EQ(result, 5);
  EXPECT_EQ(len, 16);

  Finish(m, e, -7, {1, 2, 3, 4, 5, 6});
  // Room for 4 of 6 bytes: the call gives -2 and puts 6 in len, and the entry stays for the second
  // try.
  len = 4;
  EXPECT_EQ(m.TakeResponse(id, &state, &result, buf, &len), -2);
  EXPECT_EQ(state, kFinished);
  EXPECT_EQ(result, -7);
  EXPECT_EQ(len, 6);  // the size needed
  EXPECT_EQ(buf[0], 0);

  len = sizeof buf;
  EXPECT_EQ(m.TakeResponse(id, &state, &result, buf, &len), 0);
  EXPECT_EQ(len, 6);
  // Seven bytes are compared so that the last, still 0, shows nothing was written past the six.
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 7), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0}));
  // Taken: gone.
  EXPECT_EQ(m.TakeResponse(id, &state, &result, buf, &len), -1);
  EXPECT_EQ(state, 0u);
}

TEST(AsyncRequestManagerTest, RetireFlagRecyclesTheEntryAtCompletion) {
  AsyncRequestManager m;
  AsyncRequestEntry* e = m.NewRequest();
  const std::uint32_t id = e->m_nId;
  // Must be set before CompleteRequest, which then frees the entry at once instead of keeping it
  // for a reader.
  e->m_nFlags = AsyncRequestEntry::kFlagRetireOnFinish;
  m.CompleteRequest(e);
  std::uint32_t state = 0;
  EXPECT_EQ(m.QueryState(id, &state), -1);
  EXPECT_EQ(m.GetActiveCount(), 0u);
  EXPECT_EQ(m.GetFreeCount(), 10u);
  EXPECT_EQ(e->m_nState, AsyncRequestEntry::kStateFree);
}

TEST(AsyncRequestManagerTest, MoreThan200ActiveEntriesDropsAllButPendingOnce) {
  TraceCapture trace;
  AsyncRequestManager m;
  const char* warning = "Warning: Clearing AsyncCmd Status Entries (too many old entries exist)\n";
  AsyncRequestEntry* pending = m.NewRequest();
  std::vector<std::uint32_t> finished;
  // 200 entries in the map (one pending, 199 finished): the next request
  // is still simply added.
  for (int i = 0; i < 200; ++i) {
    AsyncRequestEntry* e = m.NewRequest();
    // One pending entry, i finished ones and the new one make i + 2; the last pass, i = 199,
    // reaches 201.
    ASSERT_EQ(m.GetActiveCount(), static_cast<std::size_t>(i + 2));
    finished.push_back(e->m_nId);
    Finish(m, e, 0, {9});
  }
  EXPECT_EQ(trace.Count(warning), 0);
  EXPECT_EQ(m.GetActiveCount(), 201u);

  // 201 entries: the next request clears every entry that is not pending.
  AsyncRequestEntry* fresh = m.NewRequest();
  EXPECT_EQ(trace.Count(warning), 1);
  EXPECT_EQ(m.GetActiveCount(), 2u);
  std::uint32_t state = 0;
  EXPECT_EQ(m.QueryState(pending->m_nId, &state), 0);
  EXPECT_EQ(state, kPending);
  EXPECT_EQ(m.QueryState(fresh->m_nId, &state), 0);
  EXPECT_EQ(state, kPending);
  for (std::uint32_t id : finished) EXPECT_EQ(m.QueryState(id, &state), -1) << id;
  // The cleared entries were recycled, not left idle.
  EXPECT_EQ(m.GetFreeCount() + 2, m.GetEntryCount());
}

TEST(AsyncRequestManagerTest, RequestsReadBackReuseEntriesInsteadOfGrowing) {
  AsyncRequestManager m;
  for (int i = 0; i < 5000; ++i) {
    AsyncRequestEntry* e = m.NewRequest();
    ASSERT_NE(e, nullptr);
    const std::uint32_t id = e->m_nId;
    Finish(m, e, i, {1, 2});
    std::uint32_t state;
    std::int32_t result;
    std::uint8_t buf[4];
    std::int32_t len = sizeof buf;
    // Taking the response frees the entry for the next round, so 5000 requests get by with the
    // first ten.
    ASSERT_EQ(m.TakeResponse(id, &state, &result, buf, &len), 0);
    ASSERT_EQ(result, i);
  }
  EXPECT_EQ(m.GetEntryCount(), 10u);
  EXPECT_EQ(m.GetActiveCount(), 0u);
}

TEST(AsyncRequestManagerTest, ConcurrentRequestsGetDistinctIds) {
  AsyncRequestManager m;
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, &ids, t] {
      for (int i = 0; i < kPerThread; ++i) {
        AsyncRequestEntry* e = m.NewRequest();
        if (!e) continue;
        // Copied now because the entry may be recycled once it is completed.
        const std::uint32_t id = e->m_nId;
        ids[t].push_back(id);
        e->m_nResult = static_cast<std::int32_t>(id);
        e->m_nResponseLength = 0;
        m.CompleteRequest(e);
        std::uint32_t state = 0;
        std::int32_t result = 0, len = 0;
        if (m.TakeResponse(id, &state, &result, nullptr, &len) == 0 &&
            result != static_cast<std::int32_t>(id))
          ids[t].push_back(0);  // another request's result: shows up as a bad ID below
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint32_t> all;
  std::size_t total = 0;
  for (auto& v : ids) {
    total += v.size();
    all.insert(v.begin(), v.end());
  }
  // A null entry would make the total fall short of 4 * 300 = 1200, a mixed-up result would push
  // it above, and a repeated ID would make the set smaller than the total.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
