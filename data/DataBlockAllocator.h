#pragma once
#include <cstdint>

#include "Allocator.h"
#include "DataBlock.h"

namespace nalto {

// The pool of DataBlocks, "DataBlockAllocator". Each allocation numbers the
// block from the pool's block counter (starting at 0).
class DataBlockAllocator : public Allocator {
 public:
  // The process-wide pool.
  static DataBlockAllocator& Instance();

  // A free block or else a new one, with the next block number; null when
  // no block could be made.
  DataBlock* Alloc();

 protected:
  DataBlockAllocator();

 private:
  std::uint32_t m_nBlockCounter;  // wraps like the block numbers it gives
};

}  // namespace nalto
