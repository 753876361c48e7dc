#include <gtest/gtest.h>

#include "DataAllocCounter.h"
#include "DataBaseTestTypes.h"
#include "DataBlock.h"
#include "DataBlockAllocator.h"

namespace {

using namespace database_test;

// One scan's worth of pool traffic: a holder with sources and a reject, the
// sources' own references dropped, then everything released.
void Cycle(TestPool<ObjA>& holders, TestPool<ObjB>& items, int sources) {
  ObjA* holder = holders.Alloc(64);
  for (int i = 0; i < sources; ++i) {
    ObjB* item = items.Alloc(32);
    holder->AddSource(item);
    item->Release();
  }
  ObjB* reject = items.Alloc(16);  // served by a larger free object
  holder->AddReject(reject);
  reject->Release();
  holder->CountSource();
  void* p = nullptr;
  holder->LockForWrite(&p);
  holder->UnlockWithSize(DATASTATE_VALID, 64);
  holder->Release();
}

TEST(PoolAllocationTest, CountingSeesHeapAllocations) {
  ASSERT_TRUE(DataAllocCounter::Works())
      << "operator new is replaced elsewhere in this test program; the counting one in "
         "tests/support/DataAllocCounter.cpp must be the only replacement";
}

TEST(PoolAllocationTest, WarmDataObjectCycleAllocatesNothing) {
  if (!DataAllocCounter::Works()) GTEST_SKIP() << "allocation counting unavailable";
  TestPool<ObjA> holders("Holders");
  TestPool<ObjB> items("Items");
  constexpr int kSources = 100;  // more than fits one node of a node-based queue
  Cycle(holders, items, kSources);
  Cycle(holders, items, kSources);
  {
    DataAllocCounter counter;
    for (int i = 0; i < 5; ++i) Cycle(holders, items, kSources);
    EXPECT_EQ(counter.Count(), 0);
  }
  EXPECT_EQ(holders.GetObjectCount(), 1);
  EXPECT_EQ(items.GetObjectCount(), kSources + 1);
}

TEST(PoolAllocationTest, WarmDataBlockCycleAllocatesNothing) {
  if (!DataAllocCounter::Works()) GTEST_SKIP() << "allocation counting unavailable";
  TestPool<ObjA> scans("Scans");
  DataBlockAllocator& blocks = DataBlockAllocator::Instance();
  auto cycle = [&] {
    DataBlock* block = blocks.Alloc();
    block->SetScanInfo(scans.Alloc(0));
    block->SetSubType(SUBTYPE_SINGLET);
    block->Release();
  };
  cycle();
  {
    DataAllocCounter counter;
    for (int i = 0; i < 5; ++i) cycle();
    EXPECT_EQ(counter.Count(), 0);
  }
}

}  // namespace
