#pragma once

#include "Allocator.h"
#include "FilterChain.h"

namespace nalto {

// The pool of filter chains, "FilterChainAllocator". Building a chain
// starts every filter's task, so chains are kept and reused rather than
// rebuilt; DeleteAll (when the processing core shuts down) deletes them with
// their filters.
class FilterChainAllocator : public Allocator {
 public:
  // The process-wide pool.
  static FilterChainAllocator& Instance();

  // A pooled chain (one reference) or else a newly built one; null when no
  // chain could be made.
  FilterChain* Alloc();

 protected:
  FilterChainAllocator();
};

}  // namespace nalto
