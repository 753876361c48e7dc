#pragma once

namespace nalto {

// Counts the heap allocations (operator new) that the calling thread makes
// while a DataAllocCounter lives on it. The replaced operators are in
// DataAllocCounter.cpp and serve the whole test program; other threads and
// other times are not counted. A test program should replace operator new
// only there.
class DataAllocCounter {
 public:
  DataAllocCounter();
  ~DataAllocCounter();
  DataAllocCounter(const DataAllocCounter&) = delete;
  DataAllocCounter& operator=(const DataAllocCounter&) = delete;

  // Allocations since construction.
  long Count() const;
  // False when operator new of this program is not the counting one.
  static bool Works();
};

}  // namespace nalto
