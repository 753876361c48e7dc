#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "TimedMutex.h"

using namespace nalto;

namespace {

using std::chrono::milliseconds;

// A lock held by another thread makes a timed wait give up (and not before a
// good part of the limit); released, the same wait succeeds. std::unique_lock
// drives it through the standard timed interface.
TEST(TimedMutexTest, TimedWaitGivesUpWhileHeldAndSucceedsOnceReleased) {
  nalto::TimedMutex mutex;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard guard(mutex);
    held = true;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(milliseconds(1));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mutex.TryLockFor(milliseconds(40)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  {
    std::unique_lock lock(mutex, std::chrono::milliseconds(5));
    EXPECT_FALSE(lock.owns_lock());
  }
  EXPECT_FALSE(mutex.try_lock());

  release = true;
  holder.join();
  std::unique_lock lock(mutex, std::chrono::seconds(10));
  EXPECT_TRUE(lock.owns_lock());
}

// The owner may take it again; another thread gets it only after every level
// is released.
TEST(TimedMutexTest, RecursiveForTheOwner) {
  nalto::TimedMutex mutex;
  ASSERT_TRUE(mutex.TryLockFor(milliseconds(0)));
  ASSERT_TRUE(mutex.TryLockFor(milliseconds(10)));
  auto otherGets = [&] {
    bool got = false;
    std::thread t([&] {
      got = mutex.TryLockFor(milliseconds(0));
      if (got) mutex.Unlock();
    });
    t.join();
    return got;
  };
  mutex.Unlock();
  EXPECT_FALSE(otherGets());
  mutex.Unlock();
  EXPECT_TRUE(otherGets());
}

}  // namespace
