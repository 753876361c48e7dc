#include "NormalizedCopyStore.h"

#include <array>
#include <mutex>
#include <new>

namespace nalto {

namespace NormalizedCopyStore {

namespace {

struct Held {
  std::unique_ptr<double[]> buffer;
  std::uint32_t capacity = 0;
};

constexpr std::size_t kMaxHeld = 16;

// Buffers are made in power-of-two sizes (at least 1024 doubles), so that
// interferograms of somewhat different capacities (singles and coadds) can
// pass them on to each other.
std::uint32_t BufferSize(std::uint32_t capacity) {
  std::uint32_t n = 1024;
  while (n < capacity && n <= 0x40000000u) n <<= 1;
  return n < capacity ? capacity : n;
}

struct Store {
  std::mutex lock;
  std::array<Held, kMaxHeld> held;
  std::size_t count = 0;
};

// Never destroyed: interferograms may still return to their pools while the
// process exits.
Store& TheStore() {
  static Store* store = new Store;
  return *store;
}

}  // namespace

std::unique_ptr<double[]> Take(std::uint32_t capacity) {
  capacity = BufferSize(capacity);
  Store& s = TheStore();
  {
    std::lock_guard<std::mutex> g(s.lock);
    // The smallest that fits, so that large buffers stay for large objects.
    std::size_t best = s.count;
    for (std::size_t i = 0; i < s.count; ++i) {
      if (s.held[i].capacity >= capacity && (best == s.count || s.held[i].capacity < s.held[best].capacity))
        best = i;
    }
    if (best != s.count) {
      std::unique_ptr<double[]> b = std::move(s.held[best].buffer);
      s.held[best] = std::move(s.held[s.count - 1]);
      --s.count;
      return b;
    }
  }
  return std::unique_ptr<double[]>(new (std::nothrow) double[capacity]);
}

void Give(std::unique_ptr<double[]> buffer, std::uint32_t capacity) {
  if (!buffer) return;
  capacity = BufferSize(capacity);
  Store& s = TheStore();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.count == kMaxHeld) return;  // freed on leaving
  s.held[s.count].buffer = std::move(buffer);
  s.held[s.count].capacity = capacity;
  ++s.count;
}

}  // namespace NormalizedCopyStore

}  // namespace nalto
