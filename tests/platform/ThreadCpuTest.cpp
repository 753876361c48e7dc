/*
 * Exercises reading and changing the CPU affinity of a live thread by its tid: a helper thread
 * publishes its tid and yields until told to stop, while the test thread reads, narrows and
 * restores its set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ThreadCpu.h"

using namespace nalto;

// One thread holds another on one CPU of its set and gives it its own set
// back; CPUs outside the set are refused and change nothing.
TEST(ThreadCpu, HoldsAnotherThreadOnOneCpuAndGivesItsSetBack) {
  std::atomic<std::int32_t> tid{0};
  std::atomic<bool> done{false};
  std::thread other([&] {
    tid.store(CurrentThreadTid());
    while (!done.load()) std::this_thread::yield();
  });
  while (tid.load() == 0) std::this_thread::yield();

  ThreadCpuSet own;
  ASSERT_TRUE(own.Read(tid.load()));
  ASSERT_GE(own.Count(), 1);
  // A new thread inherits its creator's affinity on Linux, so the CPU this thread runs on belongs
  // to the helper's set too.
  const std::int32_t cpu = CurrentCpu();
  ASSERT_TRUE(own.Has(cpu)) << "this thread runs on a CPU of the process's set";

  ASSERT_TRUE(RunThreadOnCpu(tid.load(), cpu));
  ThreadCpuSet held;
  ASSERT_TRUE(held.Read(tid.load()));
  EXPECT_EQ(held.Count(), 1);
  EXPECT_TRUE(held.Has(cpu));

  EXPECT_FALSE(RunThreadOnCpu(tid.load(), -1));
  EXPECT_FALSE(RunThreadOnCpu(tid.load(), CPU_SETSIZE));
  EXPECT_FALSE(RunThreadOnCpu(0, cpu));
  ThreadCpuSet still;
  ASSERT_TRUE(still.Read(tid.load()));
  EXPECT_TRUE(still == held) << "a refused placement changes nothing";

  ASSERT_TRUE(own.Apply(tid.load()));
  ThreadCpuSet back;
  ASSERT_TRUE(back.Read(tid.load()));
  EXPECT_TRUE(back == own);

  // A set whose Read failed stays invalid, and Apply then refuses it even for a live tid.
  ThreadCpuSet none;
  EXPECT_FALSE(none.Read(0));
  EXPECT_FALSE(none.Valid());
  EXPECT_FALSE(none.Apply(tid.load()));
  EXPECT_FALSE(none.Has(cpu));
  done.store(true);
  other.join();
}
