#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nalto/DMsg.h>
#include <nalto/DMutex.h>
#include <nalto/DQueue.h>
#include "DTask.h"
#include <nalto/DTaskBase.h>
#include "DataAllocCounter.h"
#include "DataMsg.h"
#include "TestWait.h"
#include "TraceOut.h"

using namespace nalto;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void* P(std::uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(DQueueTest, FifoFrontInsertionAndEmptyResults) {
  DQueue q(8);
  std::uint8_t err = 0xFF;
  EXPECT_EQ(q.Accept(&err), nullptr);
  EXPECT_EQ(err, Q_EMPTY);
  q.Post(P(1));
  q.Post(P(2));
  q.PostOpt(P(3), 0x01);  // other bits behave like Post
  q.PostOpt(P(9), Q_POST_FRONT | 0x01);
  std::vector<std::uintptr_t> got;
  while (void* e = q.Accept(&err)) got.push_back(reinterpret_cast<std::uintptr_t>(e));
  EXPECT_EQ(got, (std::vector<std::uintptr_t>{9, 1, 2, 3}));
  EXPECT_EQ(err, Q_EMPTY);
}

TEST(DQueueTest, GrowsWithoutBoundAndKeepsOrderAcrossWrap) {
  DQueue q(2);
  for (std::uintptr_t i = 1; i <= 3; ++i) q.Post(P(i));
  std::uint8_t err;
  EXPECT_EQ(q.Accept(&err), P(1));
  for (std::uintptr_t i = 4; i <= 1000; ++i) q.Post(P(i));
  q.PostOpt(P(7777), Q_POST_FRONT);
  EXPECT_EQ(q.Accept(&err), P(7777));
  for (std::uintptr_t i = 2; i <= 1000; ++i) ASSERT_EQ(q.Accept(&err), P(i));
  EXPECT_EQ(q.Accept(&err), nullptr);
  q.Post(P(5));
  EXPECT_EQ(q.Flush(), Q_NO_ERR);
  EXPECT_EQ(q.GetCount(), 0u);
}

// A batch lands behind what is queued, in its own order, growing the ring
// across its wrap; a reader waiting when it is posted finds the whole batch
// there as soon as it wakes (one wake-up for all of it).
TEST(DQueueTest, PostManyKeepsOrderAndIsWholeWhenTheReaderWakes) {
  DQueue q(4);
  std::uint8_t err;
  q.Post(P(1));
  q.Post(P(2));
  EXPECT_EQ(q.Accept(&err), P(1));  // the ring's head is now off its start
  void* batch[9];
  for (std::uintptr_t i = 0; i < 9; ++i) batch[i] = P(10 + i);
  EXPECT_EQ(q.PostMany(batch, 9), Q_NO_ERR);
  EXPECT_EQ(q.PostMany(batch, 0), Q_NO_ERR);
  q.Post(P(99));
  std::vector<std::uintptr_t> got;
  while (void* e = q.Accept(&err)) got.push_back(reinterpret_cast<std::uintptr_t>(e));
  EXPECT_EQ(got, (std::vector<std::uintptr_t>{2, 10, 11, 12, 13, 14, 15, 16, 17, 18, 99}));

  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> waiting{false};
    std::size_t left = 0;
    void* first = nullptr;
    std::thread reader([&] {
      waiting = true;
      first = q.Pend(20000, &err);
      left = q.GetCount();
      while (q.Accept(&err)) {
      }
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(1));  // most rounds: the reader is in Pend
    q.PostMany(batch, 9);
    reader.join();
    ASSERT_EQ(first, P(10));
    ASSERT_EQ(left, 8u) << "round " << round;
  }
}

TEST(DQueueTest, PendTimesOutAndWakesOnPost) {
  DQueue q(8);
  std::uint8_t err = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(q.Pend(100, &err), nullptr);
  EXPECT_EQ(err, Q_TIMEOUT);
  EXPECT_GE(Clock::now() - t0, milliseconds(90));
  std::thread poster([&] {
    std::this_thread::sleep_for(milliseconds(30));
    q.Post(P(42));
  });
  EXPECT_EQ(q.Pend(0, &err), P(42));  // 0 waits without limit
  EXPECT_EQ(err, Q_NO_ERR);
  poster.join();
}

TEST(DQueueTest, ManyProducersOneConsumerLoseNothing) {
  DQueue q(8);
  constexpr int kProducers = 4, kPer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPer; ++i) q.Post(P(static_cast<std::uintptr_t>(p * kPer + i + 1)));
    });
  std::vector<int> lastSeen(kProducers, -1);
  int total = 0;
  std::uint8_t err;
  while (total < kProducers * kPer) {
    void* e = q.Pend(20000, &err);
    ASSERT_NE(e, nullptr) << "entry lost";
    int v = static_cast<int>(reinterpret_cast<std::uintptr_t>(e)) - 1;
    int p = v / kPer, i = v % kPer;
    ASSERT_GT(i, lastSeen[p]) << "per-producer order broken";
    lastSeen[p] = i;
    ++total;
  }
  for (auto& t : producers) t.join();
}

// A reader may delete a queue the moment it has taken its entry (a reply
// queue on the caller's stack) although the poster may still be waking it:
// under the sanitizers a queue freed under a poster's feet shows here.
TEST(DQueueTest, ReaderDeletesQueueRightAfterTakingItsEntry) {
  constexpr int kRounds = 2000;
  std::atomic<DQueue*> current{nullptr};
  std::atomic<int> posted{0};
  std::thread poster([&] {
    for (int i = 0; i < kRounds; ++i) {
      DQueue* q;
      while (!(q = current.exchange(nullptr))) std::this_thread::yield();
      q->Post(P(static_cast<std::uintptr_t>(i + 1)));
      posted.fetch_add(1);
    }
  });
  std::uint8_t err = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto* q = new DQueue(8);
    current.store(q);
    // Half the rounds find the entry waiting, half wait for it.
    if (i % 2) std::this_thread::yield();
    ASSERT_EQ(q->Pend(20000, &err), P(static_cast<std::uintptr_t>(i + 1)));
    delete q;
  }
  poster.join();
  EXPECT_EQ(posted.load(), kRounds);
}

TEST(DMutexTest, RecursiveAndExcludesOtherThreads) {
  DMutex m;
  EXPECT_EQ(m.Lock(), 0);
  EXPECT_EQ(m.Lock(), 0);
  std::atomic<bool> trying{false}, taken{false};
  std::thread other([&] {
    trying = true;
    m.Lock();
    taken = true;
    m.Unlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return trying.load(); }));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(taken.load());
  EXPECT_EQ(m.Unlock(), 0);
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(taken.load()) << "one unlock of two must keep the mutex";
  m.Unlock();
  other.join();
  EXPECT_TRUE(taken.load());
}

// The standard lockable interface is the same recursive mutex: a scoped
// holder excludes other threads (try_lock fails there) and lets its own
// thread in again; Lock/Unlock and lock/unlock pair with each other.
TEST(DMutexTest, StandardLockableHoldsForAScope) {
  DMutex m;
  DMutex copy = m;  // shares the mutex
  auto otherTries = [&m] {
    bool got = false;
    std::thread([&] {
      got = m.try_lock();
      if (got) m.unlock();
    }).join();
    return got;
  };
  {
    std::lock_guard<DMutex> hold(copy);
    EXPECT_FALSE(otherTries());
    EXPECT_TRUE(m.try_lock()) << "the owning thread may take it again";
    m.Unlock();
    EXPECT_FALSE(otherTries());
  }
  EXPECT_TRUE(otherTries());
  {
    std::unique_lock<DMutex> hold(m, std::try_to_lock);
    ASSERT_TRUE(hold.owns_lock());
    hold.unlock();
    EXPECT_TRUE(otherTries());
  }
  ASSERT_EQ(m.Lock(), 0);
  EXPECT_FALSE(otherTries());
  m.unlock();
  EXPECT_TRUE(otherTries());
}

// A task that records what its body sees. Codes: 10 record, 11 reply, 12 slow.
class RecordingTask : public DTaskBase {
 public:
  explicit RecordingTask(const char* name = "Rec", std::atomic<int>* handled = nullptr)
      : DTaskBase(name, 5, 0), handledOutside(handled) {}
  ~RecordingTask() override { DeleteTask(); }

  std::atomic<int>* handledOutside;

  std::mutex lock;
  std::vector<std::int32_t> seen;
  std::atomic<bool> entered{false};
  std::atomic<bool> ranAfterExit{false};
  std::atomic<int> bodyCount{0};

  using DTaskBase::GetMsg;
  using DTaskBase::WaitOnEvent;

 protected:
  std::uint32_t TaskEntry() override {
    entered = true;
    for (;;) {
      DMsg* m = GetMsg(-1);
      if (!m) continue;
      ranAfterExit = false;
      ++bodyCount;
      if (m->m_nId == 12) std::this_thread::sleep_for(milliseconds(20));
      {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(m->m_lParam);
      }
      if (handledOutside) ++*handledOutside;
      if (m->m_nId == 11 && m->m_pReplyQueue)
        m->m_pReplyQueue->Post(new DMsg(0x99, m->m_lParam + 1, GetInputQueue(), nullptr, 0));
      m->Release();
    }
    ranAfterExit = true;  // unreachable: the exit message ends the body inside GetMsg
    return 7;
  }
};

TEST(DTaskBaseTest, NameIsCutTo31Characters) {
  RecordingTask t("0123456789012345678901234567890123456789");
  EXPECT_EQ(std::string(t.GetName()), "0123456789012345678901234567890");
}

TEST(DTaskBaseTest, UnstartedTaskRefusesPostsAndDestroysAtOnce) {
  auto* t = new RecordingTask();
  auto* m = new DMsg(10, 1, nullptr, nullptr, 0);
  EXPECT_EQ(t->PostMsg(m), -1);
  EXPECT_EQ(t->PostEvent(3), -1);
  delete m;  // a message whose post failed stays with the sender
  EXPECT_EQ(t->GetState(), 0);
  auto t0 = Clock::now();
  delete t;
  EXPECT_LT(Clock::now() - t0, milliseconds(500));
}

TEST(DTaskBaseTest, StartTaskReturnsOnlyOnceTheBodyRuns) {
  for (int i = 0; i < 20; ++i) {
    RecordingTask t;
    ASSERT_EQ(t.StartTask(8), 0);
    EXPECT_EQ(t.GetState(), 2);
    // The state is set just before TaskEntry; the body starts immediately after.
    EXPECT_TRUE(WaitUntil([&] { return t.entered.load(); }));
  }
}

TEST(DTaskBaseTest, DeleteDeliversEverythingPostedBeforeAndRunsNothingAfterExit) {
  std::atomic<int> handled{0};
  auto t = std::make_unique<RecordingTask>("Del", &handled);
  ASSERT_EQ(t->StartTask(8), 0);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(t->PostMsg(new DMsg(i % 5 == 0 ? 12 : 10, i, nullptr, nullptr, 0)), 0);
  t.reset();  // DeleteTask from the destructor waits for all 50
  EXPECT_EQ(handled.load(), 50);
  // An exit message posted by hand ends the body; later messages stay queued.
  RecordingTask keep;
  ASSERT_EQ(keep.StartTask(8), 0);
  for (int i = 0; i < 30; ++i) keep.PostMsg(new DMsg(i % 7 == 0 ? 12 : 10, i, nullptr, nullptr, 0));
  keep.PostMsg(new DMsg(TASK_MSG_EXIT, 0, nullptr, nullptr, 0));
  keep.PostMsg(new DMsg(10, 999, nullptr, nullptr, 0));  // behind the exit: never handled
  // Done once the 30 are handled and the exit has been taken (only the
  // last message is left); a body that ran on would take that one too.
  const auto exitTaken = [&] {
    std::lock_guard<std::mutex> g(keep.lock);
    return keep.seen.size() >= 30 && keep.GetInputQueue()->GetCount() <= 1;
  };
  ASSERT_TRUE(WaitUntil(exitTaken));
  std::this_thread::sleep_for(milliseconds(100));  // room for a wrong extra step
  {
    std::lock_guard<std::mutex> g(keep.lock);
    ASSERT_EQ(keep.seen.size(), 30u);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(keep.seen[static_cast<std::size_t>(i)], i);
  }
  EXPECT_FALSE(keep.ranAfterExit);
  // The message behind the exit stays queued, unhandled; the task's
  // destructor releases it (the sanitizer run shows nothing leaks).
  EXPECT_EQ(keep.GetInputQueue()->GetCount(), 1u);
}

TEST(DTaskBaseTest, ReplyReachesSenderQueue) {
  RecordingTask t;
  ASSERT_EQ(t.StartTask(8), 0);
  DQueue reply(8);
  t.PostMsg(new DMsg(11, 41, &reply, nullptr, 0));
  std::uint8_t err;
  auto* ans = static_cast<DMsg*>(reply.Pend(20000, &err));
  ASSERT_NE(ans, nullptr);
  EXPECT_EQ(ans->m_nId, 0x99u);
  EXPECT_EQ(ans->m_lParam, 42);
  EXPECT_EQ(ans->m_pReplyQueue, t.GetInputQueue());
  ans->Release();
}

// A task whose body is driven from the test through its event queue.
class ProbeTask : public DTaskBase {
 public:
  ProbeTask() : DTaskBase("Probe", 0, 0) {}
  ~ProbeTask() override { DeleteTask(); }
  std::atomic<int> phase{0};
  std::atomic<std::uint32_t> ev1{99}, ev2{99};
  std::atomic<long long> pollMs{-1}, waitMs{-1};
  std::atomic<bool> pollNull{false}, waitNull{false};

 protected:
  std::uint32_t TaskEntry() override {
    ev1 = WaitOnEvent(-1);  // a posted 0 reads like a timeout
    ev2 = WaitOnEvent(50);
    auto t0 = Clock::now();
    pollNull = GetMsg(0) == nullptr;
    pollMs = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    t0 = Clock::now();
    waitNull = GetMsg(200) == nullptr;
    waitMs = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
    phase = 1;
    for (;;) {
      if (DMsg* m = GetMsg(-1)) m->Release();
    }
  }
};

TEST(DTaskBaseTest, GetMsgAndWaitOnEventTimeoutRules) {
  ProbeTask t;
  ASSERT_EQ(t.StartTask(8), 0);
  ASSERT_EQ(t.PostEvent(0), 0);
  ASSERT_TRUE(WaitUntil([&] { return t.phase.load() != 0; }));
  ASSERT_EQ(t.phase.load(), 1);
  EXPECT_EQ(t.ev1.load(), 0u);
  EXPECT_EQ(t.ev2.load(), 0u);
  EXPECT_TRUE(t.pollNull);
  EXPECT_LT(t.pollMs.load(), 50);
  EXPECT_TRUE(t.waitNull);
  EXPECT_GE(t.waitMs.load(), 190);
}

std::uint32_t QueueReader(void* arg) {
  auto* q = static_cast<DQueue*>(arg);
  std::uint8_t err;
  for (;;) {
    auto* m = static_cast<DMsg*>(q->Pend(0, &err));
    bool exit = m->m_nId == TASK_MSG_EXIT;
    m->Release();
    if (exit) return 0;
  }
}

TEST(DTaskTest, NamesAndStopEndsTheThread) {
  DQueue q(8);
  auto* unnamed = new DTask(QueueReader, &q, nullptr, 0);
  EXPECT_EQ(std::string(unnamed->GetName()), "NoName");
  EXPECT_TRUE(unnamed->IsRunning());
  q.Post(new DMsg(10, 0, nullptr, nullptr, 0));
  unnamed->Stop(&q);  // deletes the object
  EXPECT_EQ(q.GetCount(), 0u);
}

TEST(DataMsgTest, ConstructorOrderAndDefaults) {
  DQueue reply(8);
  auto* a = reinterpret_cast<GenericData*>(0x1000);
  auto* b = reinterpret_cast<GenericData*>(0x2000);
  DataMsg m(0x1080, 5, &reply, a, b, 0, 3);
  EXPECT_EQ(m.m_nId, 0x1080u);
  EXPECT_EQ(m.m_lParam, 5);
  EXPECT_EQ(m.m_pReplyQueue, &reply);
  EXPECT_EQ(m.m_pDestQueue, nullptr);
  EXPECT_EQ(m.m_lExtra, 0);
  EXPECT_EQ(m.m_pData, nullptr);
  EXPECT_EQ(m.m_pObject, a);
  EXPECT_EQ(m.m_pObject2, b);
  EXPECT_EQ(m.m_lValue, 0);
  EXPECT_EQ(m.m_lValue2, 3);
  DMsg wide(0x12345, 0, nullptr, nullptr, 0);
  EXPECT_EQ(wide.m_nId, 0x2345u) << "codes are 16-bit";
}

}  // namespace

namespace {

TEST(DataMsgTest, StorageIsRecycledWithoutTheHeap) {
  ASSERT_TRUE(DataAllocCounter::Works());
  // Warm the store, then a steady stream of messages takes no new memory.
  std::vector<DataMsg*> batch;
  for (int i = 0; i < 64; ++i) batch.push_back(new DataMsg(0x2080, 0, nullptr, nullptr, nullptr, i, 0));
  for (DataMsg* m : batch) m->Release();
  batch.clear();
  batch.reserve(64);
  DataAllocCounter counter;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 64; ++i) batch.push_back(new DataMsg(0x2080, 0, nullptr, nullptr, nullptr, i, 0));
    for (std::size_t i = 0; i < batch.size(); ++i)
      EXPECT_EQ(batch[i]->m_lValue, static_cast<std::int32_t>(i));
    for (DataMsg* m : batch) m->Release();
    batch.clear();
  }
  EXPECT_EQ(counter.Count(), 0);
  // The nothrow form used by the collectors and the data manager too.
  DataMsg* m = new (std::nothrow) DataMsg(0x1080, 0, nullptr, nullptr, nullptr, 0, 3);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->m_lValue2, 3);
  m->Release();
}

}  // namespace
