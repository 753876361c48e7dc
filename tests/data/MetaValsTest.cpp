/*
 * Tests value lists that divide their keys into settings and status values, and the pool that
 * recycles such lists. The restricted accessors return -4 for a key of the other class and
 * otherwise act like the plain ones. The pool tests take objects through Alloc, use, Release and
 * reuse, checking which object comes back and in what condition. The last test also packs one list
 * into an image that a second list parses, and requires stable storage throughout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <sstream>
#include <vector>

#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataAllocators.h"
#include <nalto/SystemVals.h>

using namespace nalto;

namespace {

// Each restricted accessor against a setting key and a status key.
TEST(MetaValsTest, RestrictedAccessorsRefuseTheOtherClass) {
  MetaVals v;
  const std::uint32_t settingInt = MKEY_GEN_RES, statusInt = MKEY_GEN_SCAN_NUM;
  const std::uint32_t settingFloat = MKEY_SBEAM_LASWAVENUM, statusFloat = MKEY_HW_TEMP_EXT0;
  const std::uint32_t settingDouble = 0x0105, statusDouble = MKEY_IGRAM_PEAK_VAL;
  v.SetInt(settingInt, 4);
  v.SetInt(statusInt, 12);
  v.SetFloat(settingFloat, 15798.0f);
  v.SetFloat(statusFloat, 31.5f);
  v.SetDouble(settingDouble, 2.5);
  v.SetDouble(statusDouble, -0.5);

  // None of the stored values is 77, so these outputs show whether a refused read wrote anything.
  std::int32_t i = 77;
  float f = 77;
  double d = 77;
  EXPECT_EQ(v.GetSettingInt(statusInt, &i), -4);
  EXPECT_EQ(v.GetStatusInt(settingInt, &i), -4);
  EXPECT_EQ(v.GetSettingFloat(statusFloat, &f), -4);
  EXPECT_EQ(v.GetStatusFloat(settingFloat, &f), -4);
  EXPECT_EQ(v.GetSettingDouble(statusDouble, &d), -4);
  EXPECT_EQ(v.GetStatusDouble(settingDouble, &d), -4);
  EXPECT_EQ(i, 77);
  EXPECT_EQ(f, 77.0f);
  EXPECT_EQ(d, 77.0);
  // Refused even when absent: the class is checked before the lookup.
  EXPECT_EQ(v.GetSettingInt(MKEY_GEN_COADD_NUM, &i), -4);

  EXPECT_EQ(v.GetSettingInt(settingInt, &i), 0);
  EXPECT_EQ(i, 4);
  EXPECT_EQ(v.GetStatusInt(statusInt, &i), 0);
  EXPECT_EQ(i, 12);
  EXPECT_EQ(v.GetSettingFloat(settingFloat, &f), 0);
  EXPECT_EQ(f, 15798.0f);
  EXPECT_EQ(v.GetStatusFloat(statusFloat, &f), 0);
  EXPECT_EQ(f, 31.5f);
  EXPECT_EQ(v.GetSettingDouble(settingDouble, &d), 0);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(v.GetStatusDouble(statusDouble, &d), 0);
  EXPECT_EQ(d, -0.5);
  // Otherwise exactly as the plain getters: absent -2, other type -3.
  EXPECT_EQ(v.GetSettingInt(MKEY_GEN_PHASE_PTS, &i), -2);
  // The key passes the class check as a status key, so the mismatch is found only at the stored
  // int: -3, not -4.
  EXPECT_EQ(v.GetStatusFloat(statusInt, &f), -3);
}

TEST(MetaValsTest, RestrictedSettersStoreNothingWhenRefused) {
  MetaVals v;
  // Building the packed data first gives a list that is not dirty; otherwise a refused store that
  // wrongly marked it dirty would go unnoticed.
  ASSERT_EQ(v.CreateBinData(), 0);
  ASSERT_FALSE(v.IsDirty());
  EXPECT_EQ(v.SetStatusInt(MKEY_GEN_RES, 5), -4);
  EXPECT_EQ(v.SetStatusFloat(MKEY_SBEAM_LASWAVENUM, 1.0f), -4);
  EXPECT_EQ(v.SetStatusDouble(0x0105, 1.0), -4);
  EXPECT_EQ(v.SetSettingInt(MKEY_GEN_SCAN_NUM, 5), -4);
  EXPECT_EQ(v.SetSettingFloat(MKEY_HW_TEMP_EXT0, 1.0f), -4);
  EXPECT_EQ(v.GetList().Count(), 0u);
  EXPECT_FALSE(v.IsDirty());

  EXPECT_EQ(v.SetSettingInt(MKEY_GEN_RES, 8), 0);
  EXPECT_EQ(v.SetSettingFloat(MKEY_SBEAM_LASWAVENUM, 2.0f), 0);
  EXPECT_EQ(v.SetStatusInt(MKEY_GEN_SCAN_NUM, 9), 0);
  EXPECT_EQ(v.SetStatusFloat(MKEY_HW_TEMP_EXT0, 3.0f), 0);
  EXPECT_EQ(v.SetStatusDouble(MKEY_IGRAM_PEAK_VAL, 4.0), 0);
  EXPECT_TRUE(v.IsDirty());
  // Five stores were accepted. Key 0x0105 was only ever refused, so it must not add a sixth entry.
  EXPECT_EQ(v.GetList().Count(), 5u);
  EXPECT_EQ(v.GetValType(MKEY_IGRAM_PEAK_VAL), KVT_DOUBLE);
}

TEST(MetaValsTest, RevisionCount) {
  MetaVals v;
  EXPECT_EQ(v.GetRevCount(), 0);
  // An absent count reads as 0, and the first increment creates the entry as an int.
  EXPECT_EQ(v.IncRevCount(), 1);
  std::int32_t stored = 0;
  EXPECT_EQ(v.GetInt(MKEY_GEN_REVCOUNT, &stored), 0);
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(v.IncRevCount(), 2);
  EXPECT_EQ(v.GetRevCount(), 2);
  EXPECT_TRUE(v.IsDirty());

  // A count that is negative or not an int reads as 0 and continues with 1, and the increment
  // turns the entry into an int. INT_MAX is still a valid count, but its successor wraps to
  // INT_MIN; plain signed arithmetic would make that step undefined behaviour.
  struct Case {
    const char* name;
    void (*prime)(MetaVals&);
    std::int32_t rev, next;
  } cases[] = {
      {"negative", [](MetaVals& m) { m.SetInt(MKEY_GEN_REVCOUNT, -7); }, 0, 1},
      {"stored as text", [](MetaVals& m) { m.SetString(MKEY_GEN_REVCOUNT, "5"); }, 0, 1},
      {"largest", [](MetaVals& m) { m.SetInt(MKEY_GEN_REVCOUNT, INT_MAX); }, INT_MAX, INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetaVals m;
    c.prime(m);
    EXPECT_EQ(m.GetRevCount(), c.rev);
    EXPECT_EQ(m.IncRevCount(), c.next);
    EXPECT_EQ(m.GetValType(MKEY_GEN_REVCOUNT), KVT_INT);
  }
  MetaVals wrapped;
  // The wrapped value is negative, so it reads as 0 just like -7 above.
  wrapped.SetInt(MKEY_GEN_REVCOUNT, INT_MIN);
  EXPECT_EQ(wrapped.GetRevCount(), 0);
}

TEST(MetaValsTest, IdentityOfBothKinds) {
  MetaVals meta;
  SystemVals sys;
  MetaVals small(256);
  MetaVals negative(-9);
  EXPECT_EQ(meta.GetType(), 0x4000u);
  EXPECT_STREQ(meta.GetName(), "MetaVals");
  EXPECT_STREQ(meta.GetShortName(), "Meta");
  EXPECT_EQ(meta.GetCapacity(), 10000u);
  EXPECT_EQ(small.GetCapacity(), 256u);
  // A negative size is clamped to 0 instead of turning into a huge unsigned capacity.
  EXPECT_EQ(negative.GetCapacity(), 0u);
  EXPECT_EQ(sys.GetType(), 0x2000u);
  EXPECT_STREQ(sys.GetName(), "SystemVals");
  EXPECT_STREQ(sys.GetShortName(), "SysVals");
  EXPECT_EQ(sys.GetCapacity(), 10000u);
  for (ValList* v : {static_cast<ValList*>(&meta), static_cast<ValList*>(&sys)}) {
    EXPECT_EQ(v->GetFormatVersion(), 1);
    EXPECT_TRUE(v->CheckTestPattern());
    EXPECT_EQ(v->GetElementSize(), 1);
    EXPECT_EQ(v->GetDataState(), DATASTATE_NEW);
    v->SetInt(MKEY_GEN_RES, 1);
    std::stringstream s;
    for (int format : {DATAFILE_BINARY, DATAFILE_TEXT, DATAFILE_GRAMS}) {
      // Save and Load both report success in each format although no bytes move; the stored entry
      // must survive the Load.
      EXPECT_EQ(v->Save(s, format), 0);
      EXPECT_EQ(v->Load(s, format), 0);
    }
    EXPECT_TRUE(s.str().empty()) << "a value list never writes a data file";
    EXPECT_EQ(v->GetList().Count(), 1u);
  }
}

// A pool with a small object limit.
class TestPool : public MetaValsAllocator {
 public:
  explicit TestPool(std::int32_t max) : MetaValsAllocator(max) {}
};

TEST(MetaValsTest, PoolDefaultsAndRecycles) {
  MetaValsAllocator& pool = MetaValsAllocator::Instance();
  EXPECT_STREQ(pool.GetName(), "MetaValsAllocator");
  EXPECT_EQ(pool.GetMaxObjectCount(), 2147483647);

  TestPool local(INT_MAX);
  // -1 asks for the default capacity of 10000, while other negative sizes such as -2 yield no
  // object.
  MetaVals* a = local.Alloc(-1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetCapacity(), 10000u);
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(local.Alloc(-2), nullptr);
  a->SetInt(MKEY_GEN_RES, 4);
  a->SetScanNum(9);
  const std::int32_t serial = a->GetSerialNum();
  a->Release();  // back to the pool, emptied
  MetaVals* b = local.Alloc(500);
  ASSERT_EQ(b, a) << "the free object is large enough and is reused";
  EXPECT_EQ(b->GetList().Count(), 0u);
  // The address is the same, but the object must look new: no entries, scan number back at -1 and
  // a fresh serial number.
  EXPECT_EQ(b->GetScanNum(), -1);
  EXPECT_NE(b->GetSerialNum(), serial);
  EXPECT_EQ(b->GetCapacity(), 10000u) << "reused with its capacity";
  b->Release();
  // A larger request replaces the free object; the count stays.
  MetaVals* c = local.Alloc(20000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetCapacity(), 20000u);
  EXPECT_EQ(local.GetObjectCount(), 1);
  c->Release();
}

TEST(MetaValsTest, PoolStopsAtItsObjectLimit) {
  TestPool pool(2);
  MetaVals* a = pool.Alloc(100);
  MetaVals* b = pool.Alloc(100);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool.Alloc(100), nullptr);
  EXPECT_EQ(pool.GetObjectCount(), 2);
  a->Release();
  // A too-small free object is dropped, which makes room for a new one.
  MetaVals* big = pool.Alloc(200);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->GetCapacity(), 200u);
  EXPECT_EQ(pool.GetObjectCount(), 2);
  b->Release();
  // The free object b holds 100, enough for 50, so it is reused. Both permitted objects are then
  // in use and the next request fails.
  MetaVals* again = pool.Alloc(50);
  EXPECT_EQ(again, b);
  EXPECT_EQ(pool.Alloc(50), nullptr);
  big->Release();
  again->Release();
}

// Once an object has been through a scan, the next scans on it (reset,
// numeric and short text stores, packing, parsing an image) reuse the
// storage they already have: the entry storage of both lists and the image
// buffer stay where they are.
TEST(MetaValsTest, WarmPerScanPathKeepsItsStorage) {
  TestPool pool(INT_MAX);
  MetaVals* v = pool.Alloc(-1);
  ASSERT_NE(v, nullptr);
  // The peer plays the receiving side: it parses the image of v, so its entry storage is watched
  // as well.
  MetaVals* peer = pool.Alloc(-1);
  ASSERT_NE(peer, nullptr);
  void* image = nullptr;
  auto scan = [&](std::int32_t n) {
    v->Reset();
    // The 40 keys are 16 apart, from 0x5801 to 0x5A71, so each one makes its own entry.
    for (std::uint32_t k = 0; k < 40; ++k) v->SetStatusInt(0x5801 + (k << 4), n + k);
    v->SetStatusDouble(MKEY_IGRAM_PEAK_VAL, n * 0.5);
    v->SetSettingFloat(MKEY_SBEAM_LASWAVENUM, 15798.0f);
    v->SetString(SYSKEY_HW_SERNUM, "SN-0042");
    v->IncRevCount();
    ASSERT_EQ(v->LockForRead(&image), 0);
    // The image belongs to v, so it is parsed before the read lock is given up.
    peer->SetFromPacked(image, static_cast<std::int32_t>(v->GetSize()));
    v->UnlockAfterRead(DATASTATE_UNCHANGED);
    std::int32_t i = 0;
    ASSERT_EQ(peer->GetStatusInt(0x5801, &i), 0);
    ASSERT_EQ(i, n);
    // 40 status ints, the peak, the wavenumber, the text and the revision count make 44 entries.
    ASSERT_EQ(peer->GetList().Count(), 44u);
  };
  // The first scan may still allocate; the addresses noted after it are the reference for the
  // later ones.
  scan(1);
  const void* firstImage = image;
  const auto* entries = v->GetList().Entries().data();
  const auto* peerEntries = peer->GetList().Entries().data();
  for (std::int32_t n = 2; n < 10; ++n) {
    scan(n);
    ASSERT_EQ(image, firstImage);
    ASSERT_EQ(v->GetList().Entries().data(), entries);
    ASSERT_EQ(peer->GetList().Entries().data(), peerEntries);
  }
  v->Release();
  peer->Release();
}

}  // namespace
