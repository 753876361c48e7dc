#pragma once
#include <atomic>

#include "DataCollector.h"
#include <nalto/RawHwData.h>
#include "DataAllocators.h"

namespace nalto {

// Test access to a collector's raw block source: stands in for a raw block
// pool that is exhausted for the next `failures` requests.
class DataCollectorTestPeer {
 public:
  static void StarveRawBlocks(DataCollector& collector, int failures) {
    s_failures = failures;
    s_calls = 0;
    collector.m_pfnRawBlockSource = &Source;
  }
  static int Calls() { return s_calls.load(); }

 private:
  static RawHwData* Source(std::int32_t capacity) {
    ++s_calls;
    if (s_failures.fetch_sub(1) > 0) return nullptr;
    return RawHwDataAllocator::Instance().Alloc(capacity);
  }
  static inline std::atomic<int> s_failures{0};
  static inline std::atomic<int> s_calls{0};
};

}  // namespace nalto
