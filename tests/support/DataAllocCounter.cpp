/*
 * Replaces the program's global operator new and delete with malloc and free, and counts a
 * thread's allocations while its flag is on. Constructing a DataAllocCounter zeroes the count and
 * sets the flag; destroying it clears the flag. Both are per thread, not per object, so counters
 * on one thread share them.
 */
#include "DataAllocCounter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;

void* Allocate(std::size_t size) {
  if (t_counting) ++t_allocations;
  // malloc(0) may return null, which the loop would take for exhausted memory.
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
}  // namespace

// Weak, so that a test file with its own replacement still links (its
// operators then win and Works() reports that counting is unavailable).
__attribute__((weak)) void* operator new(std::size_t size) { return Allocate(size); }
__attribute__((weak)) void* operator new[](std::size_t size) { return Allocate(size); }
__attribute__((weak)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
__attribute__((weak)) void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
__attribute__((weak)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((weak)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((weak)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((weak)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace nalto {

DataAllocCounter::DataAllocCounter() {
  t_allocations = 0;
  t_counting = true;
}

DataAllocCounter::~DataAllocCounter() { t_counting = false; }

long DataAllocCounter::Count() const { return t_allocations; }

// Call this before creating the counter to measure with: the probe resets this thread's count and
// its end turns counting off.
bool DataAllocCounter::Works() {
  DataAllocCounter probe;
  // The volatile pointer keeps the compiler from dropping the new and delete pair, which would
  // leave the count at 0.
  int* volatile p = new int(1);
  delete p;
  return probe.Count() == 1;
}

}  // namespace nalto
