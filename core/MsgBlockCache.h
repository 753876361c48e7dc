#pragma once
#include <cstddef>
#include <mutex>
#include <new>

namespace nalto {

// Freed memory blocks of Size bytes kept for reuse, at most Max of them, for
// the class-level operator new / delete of messages that are made and
// released at a steady rate: once warm, the stream of messages no longer
// touches the heap. Bounded, so a burst does not keep its memory for ever.
//
// A cached block holds the link to the next one in its first bytes, so the
// cache itself never allocates. One cache per <Size, Max>, process-wide and
// thread-safe.
template <std::size_t Size, std::size_t Max>
class MsgBlockCache {
  static_assert(Size >= sizeof(void*), "a cached block holds a link");

 public:
  // A cached block, or null when none is cached.
  static void* Take() {
    State& s = Instance();
    std::lock_guard<std::mutex> g(s.lock);
    Node* n = s.head;
    if (n) {
      s.head = n->next;
      --s.count;
    }
    return n;
  }

  // Keeps p, a block of Size bytes from ::operator new, unless Max blocks
  // are cached already; false: the caller frees it.
  static bool Give(void* p) {
    State& s = Instance();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.count >= Max) return false;
    Node* n = ::new (p) Node{s.head};
    s.head = n;
    ++s.count;
    return true;
  }

 private:
  struct Node {
    Node* next;
  };

  struct State {
    std::mutex lock;
    Node* head = nullptr;
    std::size_t count = 0;
  };

  // Never destroyed: messages may still be released while the process
  // exits, after function statics are gone. The cached blocks stay
  // reachable from it.
  static State& Instance() {
    static State* state = new State;
    return *state;
  }
};

}  // namespace nalto
