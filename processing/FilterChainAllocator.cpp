#include "FilterChainAllocator.h"

#include <new>

namespace nalto {

FilterChainAllocator::FilterChainAllocator() : Allocator("FilterChainAllocator") {}

FilterChainAllocator& FilterChainAllocator::Instance() {
  // Never destroyed: a chain's filters are tasks that use other process-wide
  // objects, which may already be gone when the process exits. The data
  // manager empties this pool when it shuts down.
  static FilterChainAllocator* s_pool = new FilterChainAllocator;
  return *s_pool;
}

FilterChain* FilterChainAllocator::Alloc() {
  if (LockPool() != 0) return nullptr;
  auto* chain = static_cast<FilterChain*>(GetFree());
  UnlockPool();
  if (chain) return chain;
  // Built outside the pool lock: construction starts ten tasks.
  chain = new (std::nothrow) FilterChain();
  if (chain && Register(chain) != 0) {
    delete chain;
    chain = nullptr;
  }
  return chain;
}

}  // namespace nalto
