/*
 * Exercises pools of reference-counted objects: what Alloc builds, reuses, replaces or refuses,
 * and what becomes of an object at its last Release, at DeleteAll and after its pool has ended.
 * The tests tell reuse from deletion by pointer identity, the pool's object count and the shared
 * g_destroyed counter, which is compared with a value taken earlier in the same test. The last
 * test turns to DataBlockAllocator, which is reached through Instance() and not built locally, so
 * it compares block numbers only with each other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "DataBaseTestTypes.h"
#include "DataBlock.h"
#include "DataAllocators.h"
#include "TraceCapture.h"

using namespace nalto;

namespace {

using namespace database_test;

// 36 characters go in and 31 come back: the 26 letters and the digits 0 to 4. A pool built without
// a limit reports the largest signed 32-bit value as its maximum.
TEST(AllocatorTest, NameIsKeptToThirtyOneCharacters) {
  TestPool<ObjA> pool("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  EXPECT_STREQ(pool.GetName(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
  EXPECT_EQ(pool.GetMaxObjectCount(), 2147483647);
  EXPECT_TRUE(pool.IsAlive());
  EXPECT_STREQ(DataBlockAllocator::Instance().GetName(), "DataBlockAllocator");
}

// The free list is a queue: a is released before b, so the next two requests get a and then b.
// Reuse keeps the capacity of 10 and the count of 2, but each hand-out draws a higher serial
// number.
TEST(AllocatorTest, ReturnedObjectsAreResetAndReusedOldestFirstWithNewSerials) {
  TestPool<ObjA> pool;
  ObjA* a = pool.Alloc(10);
  ObjA* b = pool.Alloc(10);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->GetCapacity(), 10u);
  EXPECT_NE(a->GetSerialNum(), b->GetSerialNum());
  std::int32_t serialA = a->GetSerialNum();
  a->SetScanNum(5);
  a->Release();
  b->Release();
  EXPECT_EQ(a->GetScanNum(), -1) << "a returned object is reset";
  EXPECT_EQ(pool.GetObjectCount(), 2);

  ObjA* first = pool.Alloc(4);  // smaller requests take a larger free object
  ObjA* second = pool.Alloc(10);
  EXPECT_EQ(first, a);
  EXPECT_EQ(second, b);
  EXPECT_EQ(first->GetRefCount(), 1);
  EXPECT_EQ(first->GetCapacity(), 10u);
  EXPECT_NE(first->GetSerialNum(), serialA);
  EXPECT_GT(first->GetSerialNum(), serialA);
  EXPECT_EQ(pool.GetObjectCount(), 2);
  first->Release();
  second->Release();
}

// The count stays at 1 because deleting the object of 100 and building the one of 200 cancel out.
TEST(AllocatorTest, TooSmallFreeObjectIsReplacedByOneOfTheRequestedCapacity) {
  TestPool<ObjA> pool;
  ObjA* small = pool.Alloc(100);
  small->Release();
  int destroyed = g_destroyed.load();
  ObjA* big = pool.Alloc(200);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->GetCapacity(), 200u);
  EXPECT_EQ(g_destroyed.load(), destroyed + 1) << "the small object is deleted";
  EXPECT_EQ(pool.GetObjectCount(), 1);
  big->Release();
}

// A negative capacity and a construction that fails both give null and leave the count at 0,
// whereas capacity 0 is a valid request.
TEST(AllocatorTest, FailedOrRefusedAllocationsGiveNull) {
  TestPool<ObjA> pool;
  EXPECT_EQ(pool.Alloc(-1), nullptr);
  EXPECT_EQ(pool.Alloc(kFailingCapacity), nullptr);
  EXPECT_EQ(pool.GetObjectCount(), 0);
  ObjA* zero = pool.Alloc(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->GetCapacity(), 0u);
  zero->Release();
}

// With the limit flag set, a maximum of 2 stops the third construction but not reuse: once a is
// back, the next request succeeds with the count still at 2.
TEST(AllocatorTest, LimitedPoolConstructsOnlyBelowItsMaximumObjectCount) {
  TestPool<ObjA> pool("Limited", true, 2);
  ObjA* a = pool.Alloc(8);
  ObjA* b = pool.Alloc(8);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool.Alloc(8), nullptr);
  EXPECT_EQ(pool.GetObjectCount(), 2);
  a->Release();
  ObjA* reused = pool.Alloc(8);
  EXPECT_EQ(reused, a);
  // A too-small free object makes room for its replacement.
  b->Release();
  // The count is already 2 of 2 here, so the free b of capacity 8 has to be deleted (count 1)
  // before the object of 16 is built (count 2); the other order would run into the limit.
  ObjA* bigger = pool.Alloc(16);
  ASSERT_NE(bigger, nullptr);
  EXPECT_EQ(bigger->GetCapacity(), 16u);
  EXPECT_EQ(pool.GetObjectCount(), 2);
  reused->Release();
  bigger->Release();

  // Without the limit flag the count is not consulted.
  TestPool<ObjA> unlimited("Unlimited", false, 1);
  ObjA* u1 = unlimited.Alloc(1);
  ObjA* u2 = unlimited.Alloc(1);
  EXPECT_NE(u2, nullptr);
  u1->Release();
  u2->Release();
}

// A release at count 0 only traces a warning. Were the object queued a second time, x and y would
// be the same pointer and two holders would share one object.
TEST(AllocatorTest, DoubleReleaseLeavesTheObjectOnTheFreeListOnce) {
  TestPool<ObjA> pool;
  ObjA* a = pool.Alloc(4);
  a->Release();
  TraceCapture trace;
  a->Release();
  EXPECT_EQ(trace.Count("*** Warning: Releasing an object with a 0 ref count\n"), 1);
  ObjA* x = pool.Alloc(4);
  ObjA* y = pool.Alloc(4);
  EXPECT_EQ(x, a);
  EXPECT_NE(y, a) << "the object was handed out twice";
  EXPECT_EQ(pool.GetObjectCount(), 2);
  x->Release();
  y->Release();
}

// The count is 0 after Release, 1 after the stray AddRef and 2 after Alloc, which adds its
// reference instead of setting the count to 1. The report shows the 1 found before that.
TEST(AllocatorTest, FreeObjectWithReferencesIsReportedAndHandedOutCounted) {
  TestPool<ObjA> pool;
  ObjA* a = pool.Alloc(4);
  a->Release();
  a->AddRef();  // a holder that kept using a released object
  TraceCapture trace;
  ObjA* again = pool.Alloc(4);
  EXPECT_EQ(again, a);
  EXPECT_EQ(a->GetRefCount(), 2);
  std::vector<std::string> lines = trace.Lines();
  ASSERT_EQ(lines.size(), 1u);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "*** Error: Allocator: Found free object with non-zero refcount\n"
                "  (object=0x%p, refcount=%d)\n",
                static_cast<void*>(a), 1);
  EXPECT_EQ(lines[0], expected);
  a->Release();
  a->Release();
}

// The object of 4 is too small for 8, but its count of 1 shows a holder, so Alloc builds a new one
// without deleting it. It still belongs to the pool, which is why the count ends at 2.
TEST(AllocatorTest, TooSmallFreeObjectStillReferencedElsewhereIsNotDeleted) {
  TestPool<ObjA> pool;
  ObjA* a = pool.Alloc(4);
  a->Release();
  a->AddRef();  // wrongly still held
  TraceCapture trace;
  int destroyed = g_destroyed.load();
  ObjA* big = pool.Alloc(8);
  ASSERT_NE(big, nullptr);
  EXPECT_NE(big, a);
  EXPECT_EQ(g_destroyed.load(), destroyed);
  EXPECT_EQ(a->GetRefCount(), 1);
  a->Release();  // comes back to the pool
  EXPECT_EQ(pool.GetObjectCount(), 2);
  big->Release();
}

// Objects in use are deleted along with the free ones, 1 + 2 = 3, so the three pointers dangle
// after the call and are not used again. The pool itself stays usable and counts from 0.
TEST(AllocatorTest, DeleteAllDeletesObjectsInUseAndFree) {
  TestPool<ObjA> pool;
  ObjA* inUse = pool.Alloc(4);
  ObjA* free1 = pool.Alloc(4);
  ObjA* free2 = pool.Alloc(4);
  free1->Release();
  free2->Release();
  (void)inUse;
  int destroyed = g_destroyed.load();
  TraceCapture trace;
  pool.DeleteAll();
  EXPECT_EQ(g_destroyed.load(), destroyed + 3);
  EXPECT_EQ(pool.GetObjectCount(), 0);
  EXPECT_EQ(trace.Count("TestAllocator        DeleteAll(): Deleting 3 Objects\n"), 1);
  ObjA* fresh = pool.Alloc(4);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(pool.GetObjectCount(), 1);
  fresh->Release();
}

TEST(AllocatorTest, DeleteAllOfAHolderPoolDoesNotTouchHeldObjects) {
  // Holders and the objects they hold are emptied pool by pool, in either
  // order; no destructor may reach an object another pool already deleted.
  for (int holdersFirst = 0; holdersFirst < 2; ++holdersFirst) {
    SCOPED_TRACE(holdersFirst);
    TestPool<ObjA> holders("Holders");
    TestPool<ObjB> held("Held");
    ObjA* h = holders.Alloc(1);
    ObjB* s = held.Alloc(1);
    // The holder takes its own reference, so after the next line it alone keeps s in use.
    h->AddSource(s);
    s->Release();
    if (holdersFirst) {
      holders.DeleteAll();
      held.DeleteAll();
    } else {
      held.DeleteAll();
      holders.DeleteAll();
    }
    EXPECT_EQ(holders.GetObjectCount() + held.GetObjectCount(), 0);
  }
}

// Three objects go in three ways. Forget takes one out of the pool's count (3 to 2) and its last
// release deletes it; the free one is deleted with the pool; the one in use outlives the pool and
// is deleted at its own last release. The counter therefore steps by one at each stage.
TEST(AllocatorTest, ForgottenAndOutlivingObjectsAreDeletedAtTheirLastRelease) {
  int destroyed = g_destroyed.load();
  ObjA* forgotten;
  ObjA* outliving;
  {
    TestPool<ObjA> pool;
    forgotten = pool.Alloc(4);
    outliving = pool.Alloc(4);
    ObjA* free = pool.Alloc(4);
    free->Release();
    pool.Forget(forgotten);
    EXPECT_EQ(pool.GetObjectCount(), 2);
    forgotten->Release();
    EXPECT_EQ(g_destroyed.load(), destroyed + 1);
  }
  // The pool is gone: its free object went with it, the one in use lives on.
  EXPECT_EQ(g_destroyed.load(), destroyed + 2);
  outliving->SetScanNum(3);
  outliving->Release();
  EXPECT_EQ(g_destroyed.load(), destroyed + 3);
}

// 2000 numbers are drawn, 500 by each of 4 threads, odd threads using poolA and even ones poolB. A
// set drops duplicates, so its full size proves that none occurred, even between pools.
TEST(AllocatorTest, SerialNumbersAreUniqueAcrossPoolsAndThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  TestPool<ObjA> poolA("A");
  TestPool<ObjB> poolB("B");
  std::vector<std::vector<std::int32_t>> serials(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        GenericData* obj =
            (t % 2) ? static_cast<GenericData*>(poolA.Alloc(2)) : static_cast<GenericData*>(poolB.Alloc(2));
        serials[t].push_back(obj->GetSerialNum());
        obj->Release();  // reuse of the same objects must still give new numbers
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int32_t> all;
  for (const auto& v : serials) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // A thread holds one object at a time, so at most four are needed at once.
  EXPECT_LE(poolA.GetObjectCount() + poolB.GetObjectCount(), kThreads);
}

TEST(AllocatorTest, StressSharedObjectsAcrossThreadsEndsWithEveryObjectBack) {
  constexpr int kShared = 4;
  constexpr int kThreads = 6;
  constexpr int kIterations = 2000;
  TestPool<ObjA> holders("Holders");
  TestPool<ObjB> items("Items");
  std::vector<ObjA*> shared;
  for (int i = 0; i < kShared; ++i) shared.push_back(holders.Alloc(16));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        ObjA* holder = shared[static_cast<std::size_t>((t + i) % kShared)];
        holder->AddRef();
        void* p = nullptr;
        if (holder->LockForWrite(&p) == 0) {
          // Slot t belongs to this thread alone, and 6 threads fit into the 16 elements.
          static_cast<std::int32_t*>(p)[t] = i;
          holder->UnlockWithSize(DATASTATE_VALID, 16);
        }
        ObjB* item = items.Alloc(1 + (i % 3));
        if (item != nullptr) {
          item->SetScanNum(i);
          if (i % 2) {
            holder->AddSource(item);
          } else {
            holder->AddReject(item);
          }
          item->Release();
        }
        (void)holder->GetFirstSourceScanNum();
        (void)holder->GetSource(0);
        if (i % 7 == 0) holder->RemoveDataSources();
        ObjA* temp = holders.Alloc(16);  // a short-lived holder of the pool
        if (temp != nullptr) {
          temp->AddSource(holder);
          temp->Release();  // its reset gives the holder reference back
        }
        holder->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (ObjA* h : shared) {
    // Only the reference from the first Alloc is left. Releasing it also gives back the sources
    // and rejects the holder still has, which the check of the items pool below depends on.
    EXPECT_EQ(h->GetRefCount(), 1);
    h->Release();
  }
  // Every object is free again: the pools hand out exactly what they own.
  for (Allocator* pool : {static_cast<Allocator*>(&holders), static_cast<Allocator*>(&items)}) {
    SCOPED_TRACE(pool->GetName());
    // GetFree hands out free objects without constructing new ones, so it has to succeed exactly
    // owned times and then give null. An object whose release was lost would make it run out
    // early.
    std::int32_t owned = pool->GetObjectCount();
    std::vector<ManagedData*> taken;
    for (std::int32_t i = 0; i < owned; ++i) {
      ManagedData* obj = pool->GetFree();
      ASSERT_NE(obj, nullptr);
      EXPECT_EQ(obj->GetRefCount(), 1);
      taken.push_back(obj);
    }
    EXPECT_EQ(pool->GetFree(), nullptr);
    for (ManagedData* obj : taken) obj->Release();
  }
}

// --- DataBlock ---------------------------------------------------------------

TEST(DataBlockTest, PoolNumbersBlocksAndResetReleasesTheScan) {
  TestPool<ObjA> scans("Scans");
  DataBlockAllocator& pool = DataBlockAllocator::Instance();
  DataBlock* b1 = pool.Alloc();
  DataBlock* b2 = pool.Alloc();
  ASSERT_NE(b1, nullptr);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b2->GetBlockNum(), b1->GetBlockNum() + 1);
  EXPECT_EQ(b1->GetScanInfo<ObjA>(), nullptr);

  ObjA* scan = scans.Alloc(0);
  b1->SetScanInfo(scan);  // the block takes over this reference
  b1->SetChainPos(3);
  b1->SetGeneration(7);
  b1->SetSubType(SUBTYPE_PARTIAL_COADD);
  b1->SetCollectState(2);
  EXPECT_EQ(b1->GetScanInfo<ObjA>(), scan);
  EXPECT_EQ(scan->GetRefCount(), 1);

  // b1 goes back before b2, which makes it the next block handed out.
  b1->Release();
  EXPECT_EQ(scan->GetRefCount(), 0) << "the block's reset gives its scan back";
  b2->Release();

  DataBlock* again = pool.Alloc();
  EXPECT_EQ(again, b1) << "oldest free block first";
  EXPECT_EQ(again->GetScanInfo<ObjA>(), nullptr);
  EXPECT_EQ(again->GetCollectState(), 0);
  EXPECT_GT(again->GetBlockNum(), b2->GetBlockNum());
  // Reset leaves these until they are next set.
  EXPECT_EQ(again->GetChainPos(), 3);
  EXPECT_EQ(again->GetGeneration(), 7);
  EXPECT_EQ(again->GetSubType(), SUBTYPE_PARTIAL_COADD);

  // Setting another scan gives the previous one back.
  ObjA* s1 = scans.Alloc(0);
  ObjA* s2 = scans.Alloc(0);
  again->SetScanInfo(s1);
  // Setting the scan it already has must not release it: s1 has a single reference, which the
  // block still needs.
  again->SetScanInfo(s1);
  EXPECT_EQ(s1->GetRefCount(), 1);
  again->SetScanInfo(s2);
  EXPECT_EQ(s1->GetRefCount(), 0);
  again->SetScanInfo(nullptr);
  EXPECT_EQ(s2->GetRefCount(), 0);
  again->Release();
}

}  // namespace
