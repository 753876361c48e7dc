#include <gtest/gtest.h>

#include <cstdint>

#include "HostMemory.h"

using namespace nalto;

namespace {
std::uint32_t g_nowMs = 0;
std::uint32_t FakeNow() { return g_nowMs; }
}  // namespace

// A reading serves the readers that come within its age and is taken anew
// once it is that old, also across the wrap of the millisecond tick; with
// age 0 every reader gets a reading of its own.
TEST(HostMemoryCache, ReadsAgainOnlyOnceTheLastReadingIsOld) {
  struct Case {
    std::uint32_t startMs;
    std::uint32_t maxAgeMs;
  };
  const Case cases[] = {{1000, 100}, {0xFFFFFFF0u, 100}, {5, 0}};
  for (const Case& c : cases) {
    g_nowMs = c.startMs;
    HostMemoryCache cache(HostMemoryTimings{c.maxAgeMs, FakeNow});
    EXPECT_EQ(cache.SystemReads(), 0u);
    HostMemoryStatus first, again;
    ASSERT_TRUE(cache.Read(&first));
    EXPECT_EQ(cache.SystemReads(), 1u);
    EXPECT_GT(first.totalPhys, 0u);
    EXPECT_LE(first.availPhys, first.totalPhys);

    g_nowMs = c.startMs + (c.maxAgeMs ? c.maxAgeMs - 1 : 0);
    ASSERT_TRUE(cache.Read(&again));
    const std::uint64_t within = c.maxAgeMs ? 1u : 2u;
    EXPECT_EQ(cache.SystemReads(), within) << c.startMs;
    if (c.maxAgeMs) {
      EXPECT_EQ(again.totalPhys, first.totalPhys);
      EXPECT_EQ(again.availPhys, first.availPhys);
      EXPECT_EQ(again.availVirtual, first.availVirtual);
      EXPECT_EQ(again.memoryLoad, first.memoryLoad);
    }

    g_nowMs = c.startMs + c.maxAgeMs;
    ASSERT_TRUE(cache.Read(&again));
    EXPECT_EQ(cache.SystemReads(), within + 1) << c.startMs;
    EXPECT_EQ(again.totalPhys, first.totalPhys) << "installed memory does not change";
  }
  HostMemoryCache cache;
  EXPECT_FALSE(cache.Read(nullptr));
  EXPECT_EQ(cache.SystemReads(), 0u);
}
