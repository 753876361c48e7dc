#pragma once
#include <cstdint>

namespace nalto {

// Self-test data: element i of a filter's test output equals step * i.
// True when the first n elements follow that ramp (an empty buffer does).
template <class E>
bool FollowsTestRamp(const E* data, std::uint32_t n, std::int64_t step) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (data[i] != static_cast<E>(step * static_cast<std::int64_t>(i))) return false;
  }
  return true;
}

}  // namespace nalto
