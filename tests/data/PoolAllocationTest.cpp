#include <gtest/gtest.h>

#include "DataAllocCounter.h"
#include "DataBaseTestTypes.h"
#include "DataBlock.h"
#include "DataAllocators.h"
#include <nalto/Igram.h>

using namespace nalto;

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

// A coadd read normalized needs a copy buffer. A pool holds many
// interferograms and only some ever become coadds, so a buffer kept per
// object would be allocated again whenever another object first serves as
// a coadd; the buffers travel between objects instead.
TEST(PoolAllocationTest, NormalizedCopyBuffersPassBetweenPooledInterferograms) {
  if (!DataAllocCounter::Works()) GTEST_SKIP() << "allocation counting unavailable";
  IgramAllocator& pool = IgramAllocator::Instance();
  constexpr std::int32_t kCapacity = 4096;
  auto readNormalized = [](Igram* ig) {
    void* p = nullptr;
    ASSERT_EQ(ig->LockForWrite(&p), 0);
    static_cast<double*>(p)[0] = 6.0;
    ig->UnlockWithSize(DATASTATE_VALID, 1);
    ig->CountSource();
    ig->CountSource();
    ig->SetDataPtrMode(DATAPTR_NORMALIZED);
    ASSERT_EQ(ig->LockForRead(&p), 0);
    EXPECT_EQ(static_cast<const double*>(p)[0], 3.0);
    ig->UnlockAfterRead(DATASTATE_UNCHANGED);
  };
  // Two pooled objects, only one of them ever a coadd so far.
  Igram* a = pool.Alloc(kCapacity);
  Igram* b = pool.Alloc(kCapacity);
  ASSERT_TRUE(a && b);
  readNormalized(a);
  a->Release();
  b->Release();
  DataAllocCounter counter;
  Igram* x = pool.Alloc(kCapacity);
  Igram* y = pool.Alloc(kCapacity);
  ASSERT_TRUE(x && y);
  readNormalized(x);
  x->Release();
  readNormalized(y);  // whichever object it is, the buffer is at hand
  y->Release();
  EXPECT_EQ(counter.Count(), 0);
}

}  // namespace
