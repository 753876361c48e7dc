/*
 * Checks the DataCollector base class through a minimal derived collector. The settings tests use
 * Init to create the value lists, write entries straight into them and read them back after
 * ApplySettings or CopySettings. The delivery test posts a scan and a notice to receiving queues,
 * then inspects the messages that arrive and the reference count that shows who holds the scan at
 * each point.
 */
#include <gtest/gtest.h>

#include "AcqScanQueue.h"
#include "DataCollector.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataAllocators.h"
#include <nalto/RawHwData.h>
#include <nalto/ScanInfo.h>

using namespace nalto;

namespace {

// The smallest concrete collector: every operation the base gives stays
// the base's; its task only drains its queue.
class ProbeCollector : public DataCollector {
 public:
  // When this body runs the object is already a ProbeCollector, so the started task enters the
  // TaskEntry below. The destructor deletes the task for the same reason: the override and the
  // input queue must still exist while the task ends.
  ProbeCollector() : DataCollector("ProbeCollector", 0) { StartTask(8); }
  ~ProbeCollector() override { DeleteTask(); }

  std::int32_t Init() override { return CreateValueLists(); }
  std::int32_t GetAvailTypes(std::uint32_t* s, std::uint32_t* c) override {
    if (!s || !c) return -1;
    *s = *c = 0;
    return 0;
  }
  std::int32_t SetDataTypes(std::uint32_t s, std::uint32_t c) override {
    SetWantedTypes(s, c);
    return 0;
  }
  std::int32_t RefreshSystemVals() override { return 0; }
  std::int32_t GetCommType() override { return 7; }

  using DataCollector::PostNotice;
  using DataCollector::PostScan;

 protected:
  std::uint32_t TaskEntry() override {
    // The loop has no exit, so the task ends only through DeleteTask.
    for (;;)
      if (DMsg* m = GetMsg(-1)) m->Release();
  }
};

// EXPECT is used because ASSERT needs a void function. If the read fails, the odd start value also
// makes the caller's comparison fail.
std::int32_t IntOf(MetaVals* list, std::uint32_t key) {
  std::int32_t v = -12345;
  EXPECT_EQ(list->GetInt(key, &v), 0) << std::hex << key;
  return v;
}

TEST(DataCollectorTest, BaseOperationsGiveTheirFixedResults) {
  ProbeCollector c;
  std::int32_t status = -1;
  EXPECT_TRUE(c.GetAsyncCmdStatus(5, &status));  // finished at the first poll ...
  EXPECT_EQ(status, 2);                          // ... with a failure status
  // The start value 99 proves that the failing call below still writes the state as 0.
  std::uint32_t state = 99, seq = 0;
  std::int32_t result = 0, len = 4, v = 0;
  EXPECT_EQ(c.GetAsyncResponse(1, &state, &result, &v, &len), -1);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(c.GetHwVal(MKEY_HW_IRGAIN, &v, &len, 0), -1);
  EXPECT_EQ(c.SetHwVal(MKEY_HW_IRGAIN, &v, 4, 1), -1);
  EXPECT_EQ(c.SetHwValAsync(MKEY_HW_IRGAIN, &v, 4, 1, &seq), -1);
  EXPECT_EQ(c.SetMultipleVals(nullptr, 0, &seq), -1);
  EXPECT_EQ(c.ForceInstInfoUpdate(&seq), -1);
  EXPECT_EQ(c.SendAsyncRequest("/fpga/regs/getb", nullptr, 0, &seq), -1);
  EXPECT_EQ(c.SendMsg(1, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(c.Reserved20(), -1);
  bool a = true, b = true;
  EXPECT_EQ(c.Reserved21(&a, &b), 0);
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  // Results are joined with a bitwise or, which gives 0 only if every call returned 0; a single -1
  // sets all the bits. The language does not fix the order in which the operands are called, so
  // these calls must not depend on each other.
  EXPECT_EQ(c.Connect() | c.Reconnect() | c.Disconnect() | c.ForceDisconnect(true), 0);
  EXPECT_EQ(c.StartCollectBkgnd() | c.StartCollectSample(), 0);
  EXPECT_EQ(c.GetNvMemVal(1, &v, &len) | c.SetNvMemVal(1, &v, 4) | c.GetLossCount(), 0);
  EXPECT_EQ(c.GetNewDataTimeout(), -1);
  c.SetNewDataTimeout(2500);
  EXPECT_EQ(c.GetNewDataTimeout(), 2500);
  c.SetDataTypes(0x11, 0x20);
  std::uint32_t s = 0, co = 0;
  c.GetWantedTypes(&s, &co);
  EXPECT_EQ(s, 0x11u);
  EXPECT_EQ(co, 0x20u);
}

TEST(DataCollectorTest, SettingsOperationsNeedTheValueLists) {
  ProbeCollector c;
  EXPECT_EQ(c.ApplySettings(true), -1);
  MetaVals* other = MetaValsAllocator::Instance().Alloc(-1);
  // The argument is a valid list, so the -1 comes from the collector's own lists not existing
  // before Init.
  EXPECT_EQ(c.CopySettings(other), -1);
  other->Release();
  ASSERT_EQ(c.Init(), 0);
  EXPECT_NE(c.GetCurrentSettings(), nullptr);
  EXPECT_NE(c.GetPendingSettings(), nullptr);
  EXPECT_NE(c.GetSystemVals(), nullptr);
  EXPECT_EQ(c.CopySettings(nullptr), -1);
}

TEST(DataCollectorTest, ApplySettingsMergesPendingAndAccumulatesTheChangeMask) {
  ProbeCollector c;
  ASSERT_EQ(c.Init(), 0);
  MetaVals* cur = c.GetCurrentSettings();
  MetaVals* pend = c.GetPendingSettings();
  // The entries cover the three merge cases: the gain is in both lists and the pending value wins,
  // the laser gain is only in the current list and stays, the voltage is only in the pending list
  // and is added. The change masks are combined instead: 0x3 | 0x4 = 0x7.
  cur->SetInt(MKEY_HW_CHANGE_SETTINGS, 0x3);
  cur->SetInt(MKEY_HW_IRGAIN, 222);
  cur->SetInt(MKEY_HW_LASGAIN, 200);
  pend->SetInt(MKEY_HW_CHANGE_SETTINGS, 0x4);
  pend->SetInt(MKEY_HW_IRGAIN, 100);
  pend->SetFloat(MKEY_HW_IRSRC_TGT_VOLTS, 2.5f);

  ASSERT_EQ(c.ApplySettings(false), 0);
  EXPECT_EQ(IntOf(cur, MKEY_HW_CHANGE_SETTINGS), 0x7);
  EXPECT_EQ(IntOf(pend, MKEY_HW_CHANGE_SETTINGS), 0);
  EXPECT_EQ(IntOf(cur, MKEY_HW_IRGAIN), 100);
  EXPECT_EQ(IntOf(cur, MKEY_HW_LASGAIN), 200);
  float f = 0;
  EXPECT_EQ(cur->GetFloat(MKEY_HW_IRSRC_TGT_VOLTS, &f), 0);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(IntOf(pend, MKEY_HW_IRGAIN), 100);  // the pending list keeps its entries
  // A type of -2 means the key is absent: applying without the increment creates no revision
  // count.
  EXPECT_EQ(cur->GetValType(MKEY_GEN_REVCOUNT), -2);

  // With the increment: the pending revision count starts at 1 and the
  // current list takes it; a second apply counts on.
  ASSERT_EQ(c.ApplySettings(true), 0);
  EXPECT_EQ(IntOf(pend, MKEY_GEN_REVCOUNT), 1);
  EXPECT_EQ(IntOf(cur, MKEY_GEN_REVCOUNT), 1);
  ASSERT_EQ(c.ApplySettings(true), 0);
  EXPECT_EQ(IntOf(cur, MKEY_GEN_REVCOUNT), 2);
  EXPECT_EQ(IntOf(cur, MKEY_HW_CHANGE_SETTINGS), 0x7);  // a zero pending mask adds nothing
}

TEST(DataCollectorTest, CopySettingsReplacesTheListButKeepsTheCurrentChangeBits) {
  ProbeCollector c;
  ASSERT_EQ(c.Init(), 0);
  MetaVals* cur = c.GetCurrentSettings();
  cur->SetInt(MKEY_HW_CHANGE_SETTINGS, 0x11);
  cur->SetInt(MKEY_HW_LASGAIN, 200);
  MetaVals* list = MetaValsAllocator::Instance().Alloc(-1);
  list->SetInt(MKEY_HW_CHANGE_SETTINGS, 0x6);
  list->SetInt(MKEY_HW_IRGAIN, 7);
  ASSERT_EQ(c.CopySettings(list), 0);
  // The masks are combined, 0x11 | 0x6 = 0x17, while the other entries come from the copied list
  // alone.
  EXPECT_EQ(IntOf(cur, MKEY_HW_CHANGE_SETTINGS), 0x17);
  EXPECT_EQ(IntOf(cur, MKEY_HW_IRGAIN), 7);
  EXPECT_EQ(cur->GetValType(MKEY_HW_LASGAIN), -2);  // a copy, not a merge

  // A list without a mask keeps the current bits.
  list->Reset();
  ASSERT_EQ(c.CopySettings(list), 0);
  EXPECT_EQ(IntOf(cur, MKEY_HW_CHANGE_SETTINGS), 0x17);
  list->Release();
}

TEST(DataCollectorTest, ScansAndNoticesFollowTheDeliveryContract) {
  // Declared before the collector and so destroyed after it, because the collector keeps a pointer
  // to this queue.
  AcqScanQueue dm;
  ProbeCollector c;
  ASSERT_EQ(c.Init(), 0);

  ScanInfo* scan = ScanInfoAllocator::Instance().Alloc();
  MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1);
  scan->SetMetaVals(meta);
  // Without a data queue the scan cannot be delivered and is given back.
  scan->AddRef();
  // PostScan uses up one reference even when it fails. The extra AddRef takes the count from 1 to
  // 2 and the call brings it back to 1, so the scan survives for the second attempt.
  EXPECT_EQ(c.PostScan(scan, meta), -1);
  EXPECT_EQ(scan->GetRefCount(), 1);

  ASSERT_EQ(c.SetDataQueue(dm.Queue()), 0);
  EXPECT_EQ(c.GetDataQueue(), dm.Queue());
  ASSERT_EQ(c.PostScan(scan, meta), 0);
  AcqMsgPtr msg = dm.Next(1000);
  DataMsg* d = AcqScanQueue::AsData(msg);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->m_nId, 0x1080u);
  EXPECT_EQ(d->m_lParam, 0);
  EXPECT_EQ(d->m_pReplyQueue, c.GetInputQueue());
  EXPECT_EQ(d->m_pDestQueue, dm.Queue());
  EXPECT_EQ(d->m_pObject, scan);
  EXPECT_EQ(d->m_pObject2, meta);
  EXPECT_EQ(d->m_lValue, 0);
  EXPECT_EQ(d->m_lValue2, 3);
  EXPECT_EQ(scan->GetRefCount(), 1);  // the receiver's reference, released with msg
  // This drops the last reference to the scan, so the scan pointer must not be used from here on.
  msg.reset();

  AcqScanQueue requester;
  // A notice goes to the queue named in the call, not to the data queue, so a null queue makes it
  // fail although a data queue is set.
  EXPECT_EQ(c.PostNotice(requester.Queue(), 0x1090, -1), 0);
  EXPECT_EQ(c.PostNotice(nullptr, 0x1090, -1), -1);
  AcqMsgPtr notice = requester.Next(1000);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->m_nId, 0x1090u);
  EXPECT_EQ(notice->m_lParam, -1);
  EXPECT_EQ(notice->m_pReplyQueue, c.GetInputQueue());
}

}  // namespace
