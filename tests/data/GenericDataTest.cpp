/*
 * Tests the data object base class through two small concrete types: its state after construction
 * and Reset, the sources and rejects it holds, the data lock, the stream dispatch and the 64-byte
 * file header. A write lock hands out the buffer, the matching unlock sets data state and size,
 * and a read lock then gives the same buffer back. Holding a source or reject raises that object's
 * reference count, and a pool may reuse it only once the count is zero, so the tests follow the
 * counts exactly. One byte fixture serves both directions: WriteHeader must produce it and
 * CheckHeader must accept it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "DataBaseTestTypes.h"
#include <nalto/GenericData.h>

using namespace nalto;

namespace {

using namespace database_test;

// Makes the two accessors for the state details value callable from a test, and takes over ObjA's
// constructors, so it is created with a capacity just like ObjA.
class ObjAX : public ObjA {
 public:
  using GenericData::GetDataStateDetailsValue;
  using GenericData::SetDataStateDetailsValue;
  using ObjA::ObjA;
};

// --- reset -------------------------------------------------------------------

TEST(GenericDataTest, NewObjectStateAndResetKeepsOnlyWhatIsDocumented) {
  // Declared before obj and so destroyed after it: if an ASSERT leaves the test early, the pool
  // still outlives the references that obj holds into it.
  TestPool<ObjB> sourcePool("SourcePool");
  ObjAX obj(8);
  EXPECT_EQ(obj.GetSize(), 0u);
  EXPECT_EQ(obj.GetDataState(), DATASTATE_NEW);
  EXPECT_EQ(obj.GetSubType(), SUBTYPE_SINGLET);
  EXPECT_EQ(obj.AccessState(), ACCESS_IDLE);
  EXPECT_EQ(obj.GetScanNum(), -1);
  EXPECT_EQ(obj.GetResolution(), -1);
  EXPECT_EQ(obj.GetDataPtrMode(), DATAPTR_NORMALIZED);
  EXPECT_FALSE(obj.IsCoadded());

  // The object first gets values that differ from the defaults checked above, so that after Reset
  // a cleared field can be told from one that was left alone.
  void* p = nullptr;
  ASSERT_EQ(obj.LockForWrite(&p), 0);
  ASSERT_EQ(obj.UnlockWithSize(DATASTATE_VALID, 5), 0);
  obj.SetScanNum(12);
  obj.SetResolution(4);
  obj.SetCoadded(true);
  obj.SetSubType(SUBTYPE_COMPLETE_COADD);
  obj.SetDataPtrMode(DATAPTR_RAW);
  obj.SetDataStateDetailsValue(0x77);
  std::int32_t serial = obj.AssignSerialNum();
  // The count runs 1 from Alloc, 2 after AddSource, 3 after AddReject and 2 after the Release
  // below. The same object may sit in both queues, and each queue holds a reference of its own.
  ObjB* src = sourcePool.Alloc(1);
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(obj.AddSource(src), 0);
  ASSERT_EQ(obj.AddReject(src), 0);
  // Adds an entry without an object, so Reset has to clear the plain count as well as the held
  // pointers.
  obj.CountSource();
  src->Release();
  ASSERT_EQ(src->GetRefCount(), 2);

  obj.Reset();
  EXPECT_EQ(obj.GetSize(), 0u);
  EXPECT_EQ(obj.GetDataState(), DATASTATE_NEW);
  EXPECT_EQ(obj.GetScanNum(), -1);
  EXPECT_EQ(obj.GetResolution(), -1);
  EXPECT_FALSE(obj.IsCoadded());
  EXPECT_EQ(obj.GetSubType(), SUBTYPE_SINGLET);
  EXPECT_EQ(obj.AccessState(), ACCESS_IDLE);
  EXPECT_EQ(obj.GetSourceCount(), 0);
  EXPECT_EQ(obj.GetRejectCount(), 0);
  EXPECT_EQ(obj.GetSource(0), nullptr);
  EXPECT_EQ(obj.GetReject(0), nullptr);
  EXPECT_EQ(src->GetRefCount(), 0) << "both of the holder's references go back";
  // Kept across Reset.
  EXPECT_EQ(obj.GetDataPtrMode(), DATAPTR_RAW);
  EXPECT_EQ(obj.GetDataStateDetailsValue(), 0x77);
  EXPECT_EQ(obj.GetSerialNum(), serial);
  EXPECT_EQ(obj.GetCapacity(), 8u);
  // Capacity alone would not show that the buffer survived, so a lock checks that it is still
  // there and can still be handed out.
  ASSERT_EQ(obj.LockForRead(&p), 0);
  EXPECT_EQ(p, obj.Buffer());
  obj.UnlockAfterRead(DATASTATE_UNCHANGED);
}

// --- sources and rejects -----------------------------------------------------

struct QueueOps {
  const char* name;
  // Member pointers let one test body run against either queue: add holds an object, count only
  // raises the total, get returns a held object by index, and total gives held and counted entries
  // together.
  std::int32_t (GenericData::*add)(GenericData*);
  std::int32_t (GenericData::*count)();
  GenericData* (GenericData::*get)(std::int32_t);
  std::int32_t (GenericData::*total)();
};

// The fixture has no state of its own; it only passes the QueueOps to the test body.
class SourceQueueTest : public ::testing::TestWithParam<QueueOps> {};

TEST_P(SourceQueueTest, KeepsReferencesCountsAndGivesThemBackToTheirPool) {
  const QueueOps& q = GetParam();
  TestPool<ObjB> pool("SourcePool");
  ObjA holder(1);
  ObjB* first = pool.Alloc(2);
  ObjB* second = pool.Alloc(2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  // Both refusals must leave the queue as it was, which the total of 0 below confirms.
  EXPECT_EQ((holder.*q.add)(nullptr), -1);
  EXPECT_EQ((holder.*q.add)(&holder), -1) << "an object cannot hold itself";
  EXPECT_EQ((holder.*q.total)(), 0);

  ASSERT_EQ((holder.*q.add)(first), 0);
  // The counted-only entry goes in between two held ones on purpose. The total becomes 3, yet
  // index 1 must give the second object, so indexes run over held objects and skip the entry that
  // was only counted.
  EXPECT_EQ((holder.*q.count)(), 0);
  ASSERT_EQ((holder.*q.add)(second), 0);
  EXPECT_EQ((holder.*q.total)(), 3);
  EXPECT_EQ((holder.*q.get)(0), first);
  EXPECT_EQ((holder.*q.get)(1), second);
  EXPECT_EQ((holder.*q.get)(2), nullptr) << "a counted-only entry is not kept";
  EXPECT_EQ((holder.*q.get)(-1), nullptr);
  // One reference comes from Alloc and one from the holder. The caller of the getter therefore
  // must not release what it gets.
  EXPECT_EQ(first->GetRefCount(), 2) << "no reference is added by the getter";

  // Released elsewhere, the holder keeps them alive: the pool must not hand
  // them out again.
  first->Release();
  // Now the holder's reference is the last one on both objects, so the next Alloc has to create a
  // third object.
  second->Release();
  ObjB* other = pool.Alloc(2);
  EXPECT_NE(other, first);
  EXPECT_NE(other, second);
  // This puts the third object on the free list before the holder gives up the other two, which
  // fixes the order expected below.
  other->Release();

  holder.RemoveDataSources();
  EXPECT_EQ((holder.*q.total)(), 0);
  EXPECT_EQ((holder.*q.get)(0), nullptr);
  EXPECT_EQ(first->GetRefCount(), 0);
  EXPECT_EQ(second->GetRefCount(), 0);
  // Back on the free list behind `other`, oldest first.
  EXPECT_EQ(pool.GetObjectCount(), 3);
  // The free list is first in, first out: other was released first, then RemoveDataSources
  // returned first and second in the order they were added. The object count stays at 3, so all
  // three requests were met by reuse.
  ObjB* again[3] = {pool.Alloc(2), pool.Alloc(2), pool.Alloc(2)};
  EXPECT_EQ(again[0], other);
  EXPECT_EQ(again[1], first);
  EXPECT_EQ(again[2], second);
  EXPECT_EQ(pool.GetObjectCount(), 3);
  for (ObjB* o : again) o->Release();
}

// GoogleTest appends the name from the lambda to the test's name, so a failure shows which queue
// it belongs to. Such names must be unique and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    BothQueues, SourceQueueTest,
    ::testing::Values(QueueOps{"Sources", &GenericData::AddSource, &GenericData::CountSource,
                               &GenericData::GetSource, &GenericData::GetSourceCount},
                      QueueOps{"Rejects", &GenericData::AddReject, &GenericData::CountReject,
                               &GenericData::GetReject, &GenericData::GetRejectCount}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GenericDataTest, FirstAndLastSourceScanNumbers) {
  ObjA holder(1);
  ObjB a(1), b(1), c(1);
  EXPECT_EQ(holder.GetFirstSourceScanNum(), -1);
  EXPECT_EQ(holder.GetLastSourceScanNum(), -1);
  // From here the source count is no longer zero although no object is held, so the scan number
  // lookup must not rely on the count.
  holder.CountSource();
  EXPECT_EQ(holder.GetFirstSourceScanNum(), -1) << "counted sources have no scan number";
  a.SetScanNum(3);
  b.SetScanNum(9);
  c.SetScanNum(5);
  // Were rejects included, the 9 would turn up as the first or the last scan number instead of 3
  // and 5.
  holder.AddReject(&b);  // rejects do not count here
  holder.AddSource(&a);
  holder.AddSource(&c);
  EXPECT_EQ(holder.GetFirstSourceScanNum(), 3);
  EXPECT_EQ(holder.GetLastSourceScanNum(), 5);
  // Needed before the test ends: a, b and c are destroyed before holder, which would otherwise be
  // left with pointers to dead objects. The counts return to 1, the reference an object starts
  // with, and b shows that rejects are let go too.
  holder.RemoveDataSources();
  EXPECT_EQ(a.GetRefCount(), 1);
  EXPECT_EQ(b.GetRefCount(), 1);
}

// --- access protocol ---------------------------------------------------------

TEST(GenericDataTest, LockAndUnlockSetAccessStateDataStateAndSize) {
  ObjA obj(4);
  EXPECT_EQ(obj.LockForWrite(nullptr), -1);
  EXPECT_EQ(obj.LockForRead(nullptr), -1);

  void* p = nullptr;
  ASSERT_EQ(obj.LockForWrite(&p), 0);
  EXPECT_EQ(p, obj.Buffer());
  EXPECT_EQ(obj.AccessState(), ACCESS_WRITE);
  // Written under the write lock and read back under the read lock below, to show that both give
  // the same memory.
  static_cast<std::int32_t*>(p)[0] = 42;
  EXPECT_EQ(obj.UnlockWithSize(DATASTATE_VALID, 3), 0);
  EXPECT_EQ(obj.AccessState(), ACCESS_IDLE);
  EXPECT_EQ(obj.GetSize(), 3u);
  EXPECT_EQ(obj.GetDataState(), DATASTATE_VALID);

  ASSERT_EQ(obj.LockForRead(&p), 0);
  EXPECT_EQ(obj.AccessState(), ACCESS_READ);
  EXPECT_EQ(static_cast<std::int32_t*>(p)[0], 42);
  EXPECT_EQ(obj.UnlockAfterRead(DATASTATE_UNCHANGED), 0);
  EXPECT_EQ(obj.GetDataState(), DATASTATE_VALID);

  ASSERT_EQ(obj.LockForWrite(&p), 0);
  // This unlock takes only a data state; the size stays at the 3 set earlier.
  EXPECT_EQ(obj.UnlockAfterWrite(DATASTATE_INVALID), 0);
  EXPECT_EQ(obj.GetDataState(), DATASTATE_INVALID);
  EXPECT_EQ(obj.GetSize(), 3u);

  ASSERT_EQ(obj.LockForWrite(&p), 0);
  // The buffer holds 4 elements, so the requested 1000 is cut to 4 and the call still succeeds.
  EXPECT_EQ(obj.UnlockWithSize(DATASTATE_VALID, 1000), 0);
  EXPECT_EQ(obj.GetSize(), 4u) << "the size never exceeds the buffer";
}

TEST(GenericDataTest, DataLockIsRecursiveAndUnlockWithoutItIsRefused) {
  ObjA obj(4);
  EXPECT_EQ(obj.UnlockAfterWrite(DATASTATE_VALID), -1);
  EXPECT_EQ(obj.UnlockWithSize(DATASTATE_VALID, 2), -1);
  EXPECT_EQ(obj.GetDataState(), DATASTATE_NEW) << "a refused unlock changes nothing";
  EXPECT_EQ(obj.GetSize(), 0u);

  void* p = nullptr;
  ASSERT_EQ(obj.LockForWrite(&p), 0);
  // The same thread takes the lock a second time without blocking, so two unlocks are due before
  // it is free again.
  ASSERT_EQ(obj.LockForRead(&p), 0);
  // Another thread can neither unlock it nor take it meanwhile.
  std::int32_t foreignUnlock = 0;
  // The thread is joined at once, so its result can be read without a race and checked on the main
  // thread.
  std::thread([&] { foreignUnlock = obj.UnlockAfterRead(DATASTATE_UNCHANGED); }).join();
  EXPECT_EQ(foreignUnlock, -1);
  EXPECT_EQ(obj.UnlockAfterRead(DATASTATE_UNCHANGED), 0);
  EXPECT_EQ(obj.UnlockAfterWrite(DATASTATE_UNCHANGED), 0);
  EXPECT_EQ(obj.UnlockAfterWrite(DATASTATE_UNCHANGED), -1) << "more unlocks than locks";
}

TEST(GenericDataTest, OtherThreadsWaitWhileTheDataLockIsHeld) {
  ObjA obj(4);
  void* p = nullptr;
  ASSERT_EQ(obj.LockForWrite(&p), 0);
  // readerTrying tells that the reader is about to ask for the lock, and readerIn that it got it.
  std::atomic<bool> readerTrying{false}, readerIn{false};
  std::thread reader([&] {
    void* q = nullptr;
    readerTrying = true;
    if (obj.LockForRead(&q) == 0) {
      readerIn = true;
      obj.UnlockAfterRead(DATASTATE_UNCHANGED);
    }
  });
  while (!readerTrying) std::this_thread::yield();
  // Gives the reader time to get in if the lock failed to stop it. A slow machine cannot cause a
  // false failure here, because a reader that has not run yet also leaves readerIn false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(readerIn.load()) << "the reader got in while the writer held the lock";
  // Must come before the join, since the reader cannot finish while this thread holds the lock.
  obj.UnlockWithSize(DATASTATE_VALID, 1);
  reader.join();
  EXPECT_TRUE(readerIn.load());
}

// --- Save / Load dispatch ----------------------------------------------------

TEST(GenericDataTest, SaveAndLoadDispatchByFormat) {
  struct Case {
    std::int32_t format;
    // Names the stream method that should run; an empty name means the format is unknown and none
    // may run.
    const char* save;
    const char* load;
  };
  const Case cases[] = {{DATAFILE_BINARY, "WriteBinary", "ReadBinary"},
                        {DATAFILE_TEXT, "WriteText", "ReadText"},
                        {DATAFILE_GRAMS, "WriteGrams", "ReadGrams"},
                        {0, "", ""},
                        {4, "", ""},
                        {-1, "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    ObjA obj(1);
    // A result other than -1 separates a value passed through from the stream method from the
    // dispatcher's own refusal.
    obj.streamResult = -7;
    std::ostringstream out;
    std::istringstream in("x");
    std::int32_t expected = *c.save ? -7 : -1;
    EXPECT_EQ(obj.Save(out, c.format), expected);
    EXPECT_EQ(obj.lastStreamOp, c.save);
    // Without this, the name recorded by Save could be mistaken for one recorded by Load.
    obj.lastStreamOp.clear();
    EXPECT_EQ(obj.Load(in, c.format), expected);
    EXPECT_EQ(obj.lastStreamOp, c.load);
  }
}

// --- binary header -----------------------------------------------------------

// The header of an ObjA (type 0x80, element size 4) holding 3 elements of
// scan -2, written with the value 0x11223344.
const unsigned char kHeaderFixture[64] = {0xEE, 0xB4, 0x81, 0x18,  // magic
                                          0x01, 0x00, 0x00, 0x00,  // header version
                                          0x40, 0x00, 0x00, 0x00,  // header size
                                          0x80, 0x00, 0x00, 0x00,  // type ID
                                          0x01, 0x00,              // format version
                                          0x04, 0x00,              // element size
                                          0x03, 0x00, 0x00, 0x00,  // element count
                                          0xFE, 0xFF, 0xFF, 0xFF,  // scan number
                                          0x00, 0x00, 0x00, 0x00,  // reserved
                                          0x44, 0x33, 0x22, 0x11,  // writer's value
                                          0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The length is given because the fixture contains zero bytes; built from the pointer alone, the
// string would end after 5 bytes.
std::string Fixture() { return std::string(reinterpret_cast<const char*>(kHeaderFixture), 64); }

TEST(DataFileHeaderTest, WriteHeaderProducesTheLittleEndianLayout) {
  ObjA obj(8);
  void* p = nullptr;
  ASSERT_EQ(obj.LockForWrite(&p), 0);
  // The header must carry this size of 3 as its element count, not the capacity of 8.
  obj.UnlockWithSize(DATASTATE_VALID, 3);
  obj.SetScanNum(-2);
  std::ostringstream out;
  ASSERT_EQ(obj.WriteHeader(out, 0x11223344), 0);
  EXPECT_EQ(out.str(), Fixture());

  std::ostringstream failed;
  failed.setstate(std::ios::badbit);
  EXPECT_EQ(obj.WriteHeader(failed, 0), -1);
}

TEST(DataFileHeaderTest, CheckHeaderAcceptsAndDecodesTheFixture) {
  ObjA obj(1);
  std::string bytes = Fixture();
  // The reserved block starts at offset 36, so byte 40 is reserved36[4], which is checked below.
  bytes[40] = 0x5A;  // reserved bytes are not checked, only copied
  std::istringstream in(bytes + "tail");
  DataFileHeader h;
  // A fill pattern that shows any field CheckHeader leaves unset.
  std::memset(&h, 0xCC, sizeof h);
  ASSERT_EQ(obj.CheckHeader(in, &h), 0);
  EXPECT_EQ(h.magic, DATAFILE_MAGIC);
  EXPECT_EQ(h.headerVersion, 1u);
  EXPECT_EQ(h.headerSize, 64u);
  EXPECT_EQ(h.typeId, 0x80u);
  EXPECT_EQ(h.formatVersion, 1);
  EXPECT_EQ(h.elementSize, 4);
  EXPECT_EQ(h.count, 3u);
  EXPECT_EQ(h.scanNum, -2);
  EXPECT_EQ(h.reserved28, 0u);
  EXPECT_EQ(h.writerValue, 0x11223344);
  EXPECT_EQ(h.reserved36[4], 0x5A);
  EXPECT_EQ(in.tellg(), 64) << "the elements follow the header";

  // The header pointer is optional: with null the header is only checked.
  std::istringstream again(Fixture());
  EXPECT_EQ(obj.CheckHeader(again, nullptr), 0);
}

TEST(DataFileHeaderTest, CheckHeaderRejectsWrongOrShortHeaders) {
  struct Case {
    const char* what;
    int offset;     // byte to change, or -1
    int length;     // bytes of the fixture offered
    long consumed;  // stream position afterwards (-1: at end, failed)
  };
  // The positions show a read in two parts. Magic, version and size take the first 12 bytes and
  // are checked before more is read; the type is compared only after all 64. Hence 8 bytes fail in
  // the first part and 40 in the second.
  const Case cases[] = {
      {"magic", 0, 64, 12},
      {"header version", 4, 64, 12},
      {"header size", 8, 64, 12},
      {"type of another object", 12, 64, 64},
      {"type high byte", 15, 64, 64},
      {"short first part", -1, 8, -1},
      {"short second part", -1, 40, -1},
      {"empty", -1, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = Fixture().substr(0, static_cast<std::size_t>(c.length));
    // Flipping one bit is enough to spoil a field. At offset 15 the type becomes 0x01000080, which
    // a comparison of its low bytes alone would accept.
    if (c.offset >= 0) bytes[static_cast<std::size_t>(c.offset)] ^= 0x01;
    std::istringstream in(bytes);
    DataFileHeader h;
    std::memset(&h, 0xCC, sizeof h);
    ObjA obj(1);
    EXPECT_EQ(obj.CheckHeader(in, &h), -1);
    EXPECT_EQ(h.magic, 0xCCCCCCCCu) << "nothing is copied out on failure";
    if (c.consumed >= 0) {
      EXPECT_EQ(static_cast<long>(in.tellg()), c.consumed);
    }
  }
  // The same bytes are a valid header for an object of type 0x80 only.
  std::istringstream in(Fixture());
  ObjB other(1);
  EXPECT_EQ(other.CheckHeader(in, nullptr), -1);
}

}  // namespace
