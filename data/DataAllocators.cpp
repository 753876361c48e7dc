#include "DataAllocators.h"

#include <exception>
#include <new>

namespace nalto {

DataBlockAllocator::DataBlockAllocator() : Allocator("DataBlockAllocator"), m_nBlockCounter(0) {}

DataBlockAllocator& DataBlockAllocator::Instance() {
  // Never destroyed: the data manager's thread may still use it while the
  // process exits.
  static DataBlockAllocator* s_pool = new DataBlockAllocator;
  return *s_pool;
}

DataBlock* DataBlockAllocator::Alloc() {
  if (LockPool() != 0) return nullptr;
  auto* block = static_cast<DataBlock*>(GetFree());
  if (block == nullptr) {
    block = new (std::nothrow) DataBlock();
    if (block != nullptr && Register(block) != 0) {
      delete block;
      block = nullptr;
    }
  }
  if (block != nullptr) block->SetBlockNum(static_cast<std::int32_t>(m_nBlockCounter++));
  UnlockPool();
  return block;
}

}  // namespace nalto
