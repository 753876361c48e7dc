/*
 * Replaces the global operator new and delete so that each allocation request raises a
 * process-wide and a per-thread counter. The new forms go through Allocate or AllocateAligned, the
 * nothrow ones wrapped in NoThrow, and the delete forms end in free. Readers take the counters
 * before and after a stretch of code and subtract.
 */
#include "BenchAllocCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace nalto {

namespace {

// Relaxed order is enough for a plain tally that publishes no other data. Both counters start as
// constants, so they are ready for allocations made during static initialisation.
std::atomic<std::uint64_t> g_allocations{0};
thread_local std::uint64_t t_allocations = 0;

void Count() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
}

// Counts once per request, before the attempt, so retries add nothing and a failed request still
// counts. The loop follows the standard contract: the new handler may free memory for another try,
// throw, or not return.
void* Allocate(std::size_t size) {
  Count();
  // malloc(0) may return null, which would look like a lack of memory.
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  Count();
  // posix_memalign wants a power of two that is a multiple of the pointer size, so with 8-byte
  // pointers an alignment of 4 becomes 8.
  const std::size_t a =
      static_cast<std::size_t>(align) < sizeof(void*) ? sizeof(void*) : static_cast<std::size_t>(align);
  if (size == 0) size = 1;
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a, size) == 0) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// Catches whatever the new handler throws as well as bad_alloc, since the nothrow forms must
// report failure as null.
template <class Fn>
void* NoThrow(Fn fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

}  // namespace nalto

// The replacements of the global allocation functions live at global scope.
using nalto::Allocate;
using nalto::AllocateAligned;
using nalto::NoThrow;

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return NoThrow([size] { return Allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return NoThrow([size] { return Allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return NoThrow([size, align] { return AllocateAligned(size, align); });
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return NoThrow([size, align] { return AllocateAligned(size, align); });
}

// Blocks from malloc and posix_memalign both go back through free, so size and alignment can be
// ignored. Frees are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace nalto {

namespace BenchAllocCounter {

std::uint64_t Total() { return g_allocations.load(std::memory_order_relaxed); }
std::uint64_t OnThisThread() { return t_allocations; }

bool Works() {
  const std::uint64_t before = OnThisThread();
  // The volatile pointer keeps the compiler from dropping the new/delete pair. The thread's own
  // counter is compared, so allocations on other threads cannot upset the result.
  int* volatile p = new int(1);
  delete p;
  return OnThisThread() == before + 1;
}

}  // namespace BenchAllocCounter

}  // namespace nalto
