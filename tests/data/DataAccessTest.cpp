#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <nalto/DataTypes.h>
#include <nalto/MetaVals.h>
#include "DataBaseTestTypes.h"
#include "DataRef.h"
#include "LockValList.h"
#include "ReadAccess.h"
#include "TestWait.h"
#include "WriteAccess.h"

using namespace nalto;

namespace {

using namespace database_test;

// The access an object had is over, on this thread too: a further unlock is
// refused and the access state is idle.
void ExpectNoAccess(ObjA& obj) {
  EXPECT_EQ(obj.AccessState(), ACCESS_IDLE);
  EXPECT_EQ(obj.UnlockAfterRead(DATASTATE_UNCHANGED), -1) << "the data lock is still held";
}

// A write access ends once on every path: with the committed state and
// size, with the size kept, or - when the scope is left without a commit -
// with the state its owner gives up a result with and size 0.
TEST(DataAccessTest, WriteAccessEndsOnceWithCommittedOrAbandonState) {
  enum class End { Commit, KeepSize, Leave };
  struct Case {
    const char* name;
    End end;
    std::int32_t wantState;
    std::uint32_t wantSize;
  };
  const Case cases[] = {
      {"commit", End::Commit, DATASTATE_VALID, 3},
      {"commit keeping the size", End::KeepSize, DATASTATE_REJECTED, 2},
      {"scope left", End::Leave, DATASTATE_NEW, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjA obj(4);
    {
      WriteAccess first(&obj, DATASTATE_INVALID);
      ASSERT_EQ(first.Commit(DATASTATE_INVALID, 2), 0);
      EXPECT_EQ(first.Commit(DATASTATE_VALID, 4), -1) << "an ended access ends once";
    }
    ASSERT_EQ(obj.GetSize(), 2u);
    {
      WriteAccess access(&obj, DATASTATE_NEW);
      ASSERT_TRUE(access.Held());
      ASSERT_EQ(access.Elements<std::int32_t>(), obj.Buffer());
      EXPECT_EQ(obj.AccessState(), ACCESS_WRITE);
      access.Elements<std::int32_t>()[2] = 42;
      if (c.end == End::Commit) {
        EXPECT_EQ(access.Commit(DATASTATE_VALID, 3), 0);
      } else if (c.end == End::KeepSize) {
        EXPECT_EQ(access.CommitKeepingSize(DATASTATE_REJECTED), 0);
      }
      EXPECT_EQ(access.Held(), c.end == End::Leave);
    }
    EXPECT_EQ(obj.GetDataState(), c.wantState);
    EXPECT_EQ(obj.GetSize(), c.wantSize);
    EXPECT_EQ(obj.Buffer()[2], 42);
    ExpectNoAccess(obj);
  }
}

TEST(DataAccessTest, ReadAccessKeepsStateAndEndsOnce) {
  ObjA obj(4);
  obj.Buffer()[1] = 7;
  {
    WriteAccess w(&obj, DATASTATE_NEW);
    w.Commit(DATASTATE_VALID, 2);
  }
  {
    ReadAccess r(&obj);
    ASSERT_TRUE(r.Held());
    EXPECT_EQ(r.Elements<std::int32_t>()[1], 7);
    EXPECT_EQ(obj.AccessState(), ACCESS_READ);
  }
  EXPECT_EQ(obj.GetDataState(), DATASTATE_VALID);
  ExpectNoAccess(obj);
  {
    ReadAccess r(&obj);
    EXPECT_EQ(r.Unlock(DATASTATE_REJECTED), 0);
    EXPECT_FALSE(r.Held());
    EXPECT_EQ(r.Data(), nullptr);
    EXPECT_EQ(r.Unlock(), -1);
  }
  EXPECT_EQ(obj.GetDataState(), DATASTATE_REJECTED);
  ExpectNoAccess(obj);

  ReadAccess none(nullptr);
  WriteAccess noneW(nullptr, DATASTATE_NEW);
  EXPECT_FALSE(none.Held());
  EXPECT_FALSE(noneW.Held());
  EXPECT_EQ(noneW.Data(), nullptr);
  EXPECT_EQ(noneW.Commit(DATASTATE_VALID, 1), -1);
}

// Another thread's access waits until the scope that holds one ends.
TEST(DataAccessTest, HeldAccessAndDataLockExcludeOtherThreads) {
  MetaVals meta;
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "read access" : "data lock");
    std::atomic<bool> trying{false}, taken{false};
    std::thread other;
    {
      ReadAccess access(which == 0 ? &meta : nullptr);
      auto lock = LockValList(which == 1 ? &meta : nullptr);
      ASSERT_EQ(access.Held(), which == 0);
      ASSERT_EQ(lock.owns_lock(), which == 1);
      other = std::thread([&] {
        trying = true;
        auto theirs = LockValList(&meta);
        taken = theirs.owns_lock();
      });
      ASSERT_TRUE(WaitUntil([&] { return trying.load(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(taken.load());
    }
    other.join();
    EXPECT_TRUE(taken.load());
  }
}

struct ReleaseLog {
  int calls = 0;
  static void Fn(ManagedData*, void* context) { ++static_cast<ReleaseLog*>(context)->calls; }
};

// The owner gives its one reference back when its scope ends, and not
// when it has handed the reference on.
TEST(DataAccessTest, DataRefGivesBackItsReferenceUnlessHandedOn) {
  ReleaseLog log;
  ObjA obj(1);
  obj.SetReleaseCallback(&ReleaseLog::Fn, &log);
  obj.AddRef();  // the test's own
  {
    DataRef<ObjA> ref(&obj);
    EXPECT_EQ(obj.GetRefCount(), 2);
  }
  EXPECT_EQ(obj.GetRefCount(), 1);
  EXPECT_EQ(log.calls, 0);
  {
    DataRef<GenericData> ref(&obj);
    DataRef<GenericData> moved = std::move(ref);
  }
  EXPECT_EQ(log.calls, 1) << "the last reference goes back once";
  obj.AddRef();
  ObjA* handed = nullptr;
  {
    DataRef<ObjA> ref(&obj);
    handed = ref.release();
  }
  EXPECT_EQ(obj.GetRefCount(), 1);
  handed->Release();
  EXPECT_EQ(log.calls, 2);
}

}  // namespace
