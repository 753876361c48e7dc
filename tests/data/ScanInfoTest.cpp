/*
 * Tests a scan object that holds a metadata list and two queues of data objects, the sources and
 * the rejects. Most of its accessors read the attached list and fall back to a default, some with
 * a warning, when the list or the value is missing. Attaching a list hands over the caller's
 * reference, whereas adding an object to a queue takes a further one. Tests that queue objects
 * living on the stack must therefore reset or release the scan before those objects go out of
 * scope.
 */
#include <atomic>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DataObjTestSupport.h"
#include <nalto/DataTypes.h>
#include <nalto/Igram.h>
#include "DataAllocators.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/MiniSBeam.h>
#include <nalto/SBeam.h>
#include <nalto/ScanInfo.h>
#include <nalto/Spectrum.h>
#include "TraceCapture.h"
#include <nalto/VelCurve.h>

using namespace nalto;

namespace {

// A pooled ScanInfo, so that its last release resets it (releasing what it
// holds) like every scan in the system.
class ScanInfoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_scan = ScanInfoAllocator::Instance().Alloc();
    ASSERT_NE(m_scan, nullptr);
  }
  void TearDown() override {
    // A test that releases the scan itself sets m_scan to null, which keeps this from releasing it
    // a second time.
    if (m_scan != nullptr) m_scan->Release();
  }

  // A new MetaVals with one reference for the caller.
  static MetaVals* NewMeta() { return MetaValsAllocator::Instance().Alloc(-1); }

  // Attaches a MetaVals made by `fill`, keeping an extra reference to it.
  MetaVals* Attach(void (*fill)(MetaVals&) = nullptr) {
    MetaVals* meta = NewMeta();
    // The values go in before the list is attached, because attaching adds defaults for some keys
    // that are missing.
    if (fill != nullptr) fill(*meta);
    // The scan takes over the reference from NewMeta, so the returned pointer is good only while
    // the scan holds the list. Tests that look at the list after that call AddRef first.
    m_scan->SetMetaVals(meta);
    return meta;
  }

  ScanInfo* m_scan = nullptr;
};

std::int32_t StatusInt(MetaVals& m, std::uint32_t key) {
  // An unlikely start value makes a failed read stand out in the comparison made by the caller.
  std::int32_t v = -12345;
  EXPECT_EQ(m.GetStatusInt(key, &v), 0) << std::hex << key;
  return v;
}

}  // namespace

// ---- MetaVals attachment ----------------------------------------------------------

TEST_F(ScanInfoFixture, SetMetaValsStoresMissingDefaultsOnly) {
  MetaVals* meta = NewMeta();
  // These two values differ from the defaults, VALID and 1, so an attach that overwrote them would
  // show.
  meta->SetStatusInt(MKEY_GEN_DATASTATE, DATASTATE_REJECTED);
  meta->SetStatusInt(MKEY_GEN_SCAN_END_TYPE, 3);
  TraceCapture trace;
  m_scan->SetMetaVals(meta);
  EXPECT_EQ(trace.Size(), 0u);
  ASSERT_EQ(m_scan->GetMetaVals(), meta);
  EXPECT_EQ(meta->GetRefCount(), 1) << "the caller's reference was taken over";
  EXPECT_EQ(StatusInt(*meta, MKEY_GEN_DATASTATE), DATASTATE_REJECTED);
  EXPECT_EQ(StatusInt(*meta, MKEY_GEN_SCAN_END_TYPE), 3);
  EXPECT_EQ(StatusInt(*meta, MKEY_GEN_SCANS_IN_COADD), 0);
  EXPECT_EQ(StatusInt(*meta, MKEY_GEN_REJECTS_IN_COADD), 0);
  EXPECT_EQ(StatusInt(*meta, MKEY_GEN_DATASTATE_DETAILS), 0);
  EXPECT_EQ(m_scan->GetDataState(), DATASTATE_REJECTED);
  EXPECT_EQ(m_scan->GetEndType(), 3);
}

TEST_F(ScanInfoFixture, SetMetaValsOnAnEmptyListStoresValidState) {
  MetaVals* meta = Attach();
  EXPECT_EQ(StatusInt(*meta, MKEY_GEN_DATASTATE), DATASTATE_VALID);
  EXPECT_EQ(StatusInt(*meta, MKEY_GEN_SCAN_END_TYPE), 1);
  EXPECT_EQ(m_scan->GetDataState(), DATASTATE_VALID);
}

TEST_F(ScanInfoFixture, ReplacingOrClearingTheMetaValsIsReported) {
  MetaVals* first = Attach();
  // Without this reference the replaced list would go back to its pool, and its count could not
  // show that exactly one reference was given up.
  first->AddRef();  // watch it
  MetaVals* second = NewMeta();
  {
    TraceCapture trace;
    m_scan->SetMetaVals(second);
    EXPECT_EQ(trace.Count("Warning: ScanInfo::SetMetaVals(): Already has MetaVals\n"), 1);
    EXPECT_EQ(trace.Size(), 2u);  // and the traced line with both addresses
  }
  EXPECT_EQ(first->GetRefCount(), 1) << "the old list was released";
  EXPECT_EQ(m_scan->GetMetaVals(), second);
  first->Release();

  second->AddRef();
  {
    TraceCapture trace;
    // A null list is reported as an error but still takes effect: the old list is released and the
    // scan is left without one.
    m_scan->SetMetaVals(nullptr);
    EXPECT_EQ(trace.Count("Warning: ScanInfo::SetMetaVals(): Already has MetaVals\n"), 1);
    EXPECT_EQ(trace.Count("Error: ScanInfo::SetMetaVals() receiving a NULL pMetaVals\n"), 1);
  }
  EXPECT_EQ(m_scan->GetMetaVals(), nullptr);
  EXPECT_EQ(second->GetRefCount(), 1);
  second->Release();
}

TEST_F(ScanInfoFixture, MissingValuesGiveTheirDefaultsAndWarnings) {
  // The lambdas capture nothing, so they convert to plain function pointers and one table can
  // drive all the getters.
  struct Check {
    const char* what;
    std::int32_t (*get)(ScanInfo&);
    std::int32_t absent;
    const char* message;  // or null
  };
  const Check checks[] = {
      {"DataState", [](ScanInfo& s) { return s.GetDataState(); }, DATASTATE_INVALID,
       "Warning: ScanInfo did not have a valid DataState\n"},
      {"Details", [](ScanInfo& s) { return s.GetDataStateDetails(); }, 0,
       "Warning: ScanInfo did not have a valid DataStateDetails\n"},
      {"EndType", [](ScanInfo& s) { return s.GetEndType(); }, 1,
       "Warning: ScanInfo had no EndType defined\n"},
      {"ScansInCoadd", [](ScanInfo& s) { return s.GetScansInCoadd(); }, 0, nullptr},
      {"CoaddNum", [](ScanInfo& s) { return s.GetCoaddNum(); }, 0, nullptr},
      {"CollectId", [](ScanInfo& s) { return s.GetCollectId(); }, 0, nullptr},
      {"CollectMode", [](ScanInfo& s) { return s.GetCollectMode(); }, -1, nullptr},
      {"CollectState", [](ScanInfo& s) { return s.GetCollectState(); }, -2, nullptr},
  };
  // Without MetaVals, and with a MetaVals whose defaults were removed.
  for (int withMeta = 0; withMeta < 2; ++withMeta) {
    if (withMeta) {
      MetaVals* meta = Attach();
      // Attaching has just stored defaults such as DATASTATE_VALID, which would hide the
      // missing-value case; the reset empties the list while it stays attached.
      meta->Reset();  // drops the stored defaults too
    }
    for (const Check& c : checks) {
      SCOPED_TRACE(std::string(c.what) + (withMeta ? " (empty MetaVals)" : " (no MetaVals)"));
      // A new capture for each getter keeps the warnings of the previous one out of the counts.
      TraceCapture trace;
      EXPECT_EQ(c.get(*m_scan), c.absent);
      if (c.message != nullptr) {
        EXPECT_EQ(trace.Count(c.message), 1);
      } else {
        EXPECT_EQ(trace.Size(), 0u);
      }
    }
  }
}

TEST_F(ScanInfoFixture, StateSettersWriteBothTheListAndTheObject) {
  // Without MetaVals only the object's own value changes.
  EXPECT_EQ(m_scan->SetDataState(DATASTATE_REJECTED), -1);
  EXPECT_EQ(m_scan->SetDataStateDetails(77), -1);

  MetaVals* meta = Attach();
  EXPECT_EQ(m_scan->SetDataState(DATASTATE_REJECTED), 0);
  EXPECT_EQ(m_scan->SetDataStateDetails(0x55), 0);
  EXPECT_EQ(StatusInt(*meta, MKEY_GEN_DATASTATE), DATASTATE_REJECTED);
  EXPECT_EQ(StatusInt(*meta, MKEY_GEN_DATASTATE_DETAILS), 0x55);
  EXPECT_EQ(m_scan->GetDataState(), DATASTATE_REJECTED);
  EXPECT_EQ(m_scan->GetDataStateDetails(), 0x55);
  // The object's own DataState is what a pool reset and file writes see.
  EXPECT_EQ(m_scan->GenericData::GetDataState(), DATASTATE_REJECTED);
}

TEST_F(ScanInfoFixture, CollectAndCoaddValues) {
  Attach([](MetaVals& m) {
    // Collect values and the requested coadd count are setting keys, while the counts reached so
    // far are status keys; the restricted setters would refuse them the other way round.
    m.SetSettingInt(MKEY_GEN_COLLECT_ID, 7);
    m.SetSettingInt(MKEY_GEN_COLLECT_MODE, 20);
    m.SetSettingInt(MKEY_GEN_COLLECT_STATE, 30);
    m.SetSettingInt(MKEY_GEN_COADD_COUNT, 16);
    m.SetStatusInt(MKEY_GEN_SCANS_IN_COADD, 5);
    m.SetStatusInt(MKEY_GEN_REJECTS_IN_COADD, 2);
    m.SetStatusInt(MKEY_GEN_COADD_NUM, 4);
  });
  EXPECT_EQ(m_scan->GetCollectId(), 7);
  EXPECT_EQ(m_scan->GetCollectMode(), 20);
  EXPECT_EQ(m_scan->GetCollectState(), 30);
  EXPECT_EQ(m_scan->GetScansInCoadd(), 5);
  EXPECT_EQ(m_scan->GetCoaddNum(), 4);
  std::int32_t scans = -1, rejects = -1, count = -1;
  EXPECT_EQ(m_scan->GetCoaddInfo(&scans, &rejects, &count), 0);
  EXPECT_EQ(scans, 5);
  EXPECT_EQ(rejects, 2);
  EXPECT_EQ(count, 16);
  // Each output is optional; a null pointer skips that value without making the call fail.
  EXPECT_EQ(m_scan->GetCoaddInfo(nullptr, &rejects, nullptr), 0);

  m_scan->Reset();
  // The reset also dropped the list. The outputs must be cleared to 0 on failure, not left at the
  // 5 and 16 read before.
  EXPECT_EQ(m_scan->GetCoaddInfo(&scans, &rejects, &count), -1);
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(count, 0);
}

TEST_F(ScanInfoFixture, MeasuredValues) {
  // Nothing attached: every value absent.
  double peak = -1;
  std::int32_t at = -1;
  // Unlike the plain list getters, these accessors write a default to their outputs even when they
  // return -1, which is why the variables start at other values.
  EXPECT_EQ(m_scan->GetIgramPeak(&peak, &at), -1);
  EXPECT_EQ(peak, 0.0);
  EXPECT_EQ(at, 0);
  EXPECT_FALSE(m_scan->HasIrPeak());
  EXPECT_EQ(m_scan->GetMaxLaserPercent(), 0.0);
  EXPECT_EQ(m_scan->GetMaxIrPercent(), 0.0);
  float temp = -1;
  EXPECT_EQ(m_scan->GetExtTemp(&temp), -1);
  float wn = -1;
  bool corr = false;
  EXPECT_EQ(m_scan->GetLaserWavenumber(&wn, &corr), -1);
  // Correction counts as active unless the list says it is off; corr starts as false so that the
  // write is visible.
  EXPECT_TRUE(corr);
  std::int32_t std = -1;
  EXPECT_EQ(m_scan->GetLaserStdType(&std), -1);
  EXPECT_EQ(std, 2);

  MetaVals* meta = Attach([](MetaVals& m) {
    m.SetStatusDouble(MKEY_IGRAM_PEAK_VAL, -1234.5);
    m.SetStatusInt(MKEY_LAS_MAX_VAL, 100);
    // The percentage comes from the larger magnitude of the two extremes. Here 8388607 beats 100,
    // and 8388607 / 8388607 * 100 gives 100 percent.
    m.SetStatusInt(MKEY_LAS_MIN_VAL, -8388607);
    // The magnitude of this value, 2147483648, does not fit in 32 signed bits, so it has to be
    // widened before the sign is removed. The result is about 25600.003 percent.
    m.SetStatusInt(MKEY_IR_PEAK_VAL, std::numeric_limits<std::int32_t>::min());
    m.SetStatusFloat(MKEY_HW_TEMP_EXT0, 31.5f);
    m.SetSettingFloat(MKEY_SBEAM_LASWAVENUM, 7650.0f);
    m.SetSettingInt(MKEY_SBEAM_LASTEMP_CORR_OFF, 1);
    m.SetSettingInt(MKEY_SBEAM_LASSTD_TYPE, 0);
  });
  // Only the peak value: it comes back with its sign.
  EXPECT_EQ(m_scan->GetIgramPeak(&peak, &at), -1);
  EXPECT_EQ(peak, -1234.5);
  EXPECT_EQ(at, 0);
  // Once the position is present too, the call succeeds and returns the magnitude, 1234.5 instead
  // of -1234.5.
  meta->SetStatusInt(MKEY_IGRAM_PEAK_INDEX, 512);
  EXPECT_EQ(m_scan->GetIgramPeak(&peak, &at), 0);
  EXPECT_EQ(peak, 1234.5);
  EXPECT_EQ(at, 512);

  EXPECT_TRUE(m_scan->HasIrPeak());
  EXPECT_DOUBLE_EQ(m_scan->GetMaxLaserPercent(), 100.0);
  EXPECT_DOUBLE_EQ(m_scan->GetMaxIrPercent(), 2147483648.0 / 8388607.0 * 100.0);
  EXPECT_EQ(m_scan->GetExtTemp(&temp), 0);
  EXPECT_EQ(temp, 31.5f);
  EXPECT_EQ(m_scan->GetLaserWavenumber(&wn, &corr), 0);
  EXPECT_EQ(wn, 7650.0f);
  // The stored flag means "off", so 1 is reported as false, and the 0 set further down as true.
  EXPECT_FALSE(corr);
  // The wavenumber the single beam used comes first.
  meta->SetStatusFloat(MKEY_SBEAM_LASWAVENUM_USED, 7631.25f);
  meta->SetSettingInt(MKEY_SBEAM_LASTEMP_CORR_OFF, 0);
  EXPECT_EQ(m_scan->GetLaserWavenumber(&wn, &corr), 0);
  EXPECT_EQ(wn, 7631.25f);
  EXPECT_TRUE(corr);
  EXPECT_EQ(m_scan->GetLaserStdType(&std), 0);
  EXPECT_EQ(std, 0);
}

// ---- contained objects --------------------------------------------------------------

TEST_F(ScanInfoFixture, FindObjectMatchesTypeBySubtypeKind) {
  // The coadd comes from the pool because the test drops its own reference below; the two stack
  // objects keep theirs until the end of the test.
  Igram* coadd = IgramAllocator::Instance().Alloc(4);
  ASSERT_NE(coadd, nullptr);
  coadd->SetSubType(SUBTYPE_PARTIAL_COADD);
  SBeam single(4);
  Igram rejected(4);
  ASSERT_EQ(m_scan->AddSource(coadd), 0);
  ASSERT_EQ(m_scan->AddSource(&single), 0);
  ASSERT_EQ(m_scan->AddReject(&rejected), 0);
  coadd->Release();  // the scan holds it now
  EXPECT_EQ(m_scan->GetSourceCount(), 2);
  EXPECT_EQ(m_scan->GetRejectCount(), 1);
  EXPECT_EQ(m_scan->AddSource(nullptr), -1);
  // A scan queued in itself would hold a reference to itself, and its count could never fall to
  // zero.
  EXPECT_EQ(m_scan->AddSource(m_scan), -1);
  EXPECT_EQ(m_scan->GetSourceCount(), 2);

  GenericData* found = m_scan->FindObject(0, DATATYPE_IGRAM);
  EXPECT_EQ(found, coadd);
  // One reference belongs to the queue and one to the caller of FindObject, who has to release it.
  EXPECT_EQ(coadd->GetRefCount(), 2) << "a reference for the caller";
  if (found) found->Release();

  // As a single type the partial coadd does not match; the singlet Igram of
  // the reject queue does.
  found = m_scan->FindObject(DATATYPE_IGRAM, 0);
  EXPECT_EQ(found, &rejected);
  if (found) found->Release();
  found = m_scan->FindObject(DATATYPE_SBEAM | DATATYPE_IGRAM, 0);
  EXPECT_EQ(found, &single) << "the source queue is searched first";
  if (found) found->Release();
  // No Spectrum was added, and the SBeam is a singlet, so asking for it among the coadds finds
  // nothing.
  EXPECT_EQ(m_scan->FindObject(DATATYPE_SPECTRUM, DATATYPE_SBEAM), nullptr);

  // Reset gives every contained object back.
  single.AddRef();
  rejected.AddRef();
  m_scan->Reset();
  EXPECT_EQ(m_scan->GetSourceCount(), 0);
  EXPECT_EQ(m_scan->GetRejectCount(), 0);
  EXPECT_EQ(single.GetRefCount(), 2);
  EXPECT_EQ(rejected.GetRefCount(), 2);
  EXPECT_EQ(coadd->GetRefCount(), 0) << "back in its pool";
}

TEST_F(ScanInfoFixture, TypeMasksSortSourcesBySubtype) {
  Igram igm(1);  // singlet
  SBeam sbm(1);
  sbm.SetSubType(SUBTYPE_COMPLETE_COADD);
  Spectrum spc(1);
  spc.SetSubType(SUBTYPE_COMPLETE_DESC_COADD);
  MiniSBeam mini(1);
  mini.SetSubType(SUBTYPE_PARTIAL_COADD);
  VelCurve vel(1);
  vel.SetSubType(SUBTYPE_PARTIAL_DESC_COADD);
  SBeam odd(1);
  // An SBeam is already in the complete mask, so a wrong classification of this one as single or
  // partial would add a bit that the checks below do not expect.
  odd.SetSubType(0x400);  // no known kind: in no mask
  Igram rejected(1);
  for (GenericData* d : std::initializer_list<GenericData*>{&igm, &sbm, &spc, &mini, &vel, &odd}) {
    ASSERT_EQ(m_scan->AddSource(d), 0);
  }
  ASSERT_EQ(m_scan->AddReject(&rejected), 0);

  // The outputs start with stray bits set, so a mask that was merely added to, and not cleared
  // first, would fail.
  std::uint32_t singles = 0xDEAD, complete = 0xDEAD, partial = 0xDEAD;
  m_scan->GetTypeMasks(&singles, &complete, &partial);
  EXPECT_EQ(singles, DATATYPE_IGRAM);
  EXPECT_EQ(complete, DATATYPE_SBEAM | DATATYPE_SPECTRUM);
  EXPECT_EQ(partial, DATATYPE_MINISBEAM | DATATYPE_VELCURVE);
  m_scan->GetTypeMasks(nullptr, &complete, nullptr);
  EXPECT_EQ(complete, DATATYPE_SBEAM | DATATYPE_SPECTRUM);
  // The queued objects live on this stack frame, so the scan must let go of them before the
  // function returns.
  m_scan->Reset();
}

TEST_F(ScanInfoFixture, ReturningToThePoolReleasesContentsAndMetaVals) {
  MetaVals* meta = Attach();
  meta->AddRef();
  Igram igm(2);
  m_scan->AddSource(&igm);
  EXPECT_EQ(igm.GetRefCount(), 2);
  m_scan->Release();
  // The reference is gone, so TearDown must not release the scan again.
  m_scan = nullptr;
  EXPECT_EQ(igm.GetRefCount(), 1);
  // Only the reference taken by this test is left; the scan's own was dropped on the way back to
  // the pool.
  EXPECT_EQ(meta->GetRefCount(), 1);
  meta->Release();
}

// ---- files ---------------------------------------------------------------------

TEST_F(ScanInfoFixture, FilesHoldNoElements) {
  m_scan->SetScanNum(9);
  std::ostringstream bin;
  ASSERT_EQ(m_scan->Save(bin, DATAFILE_BINARY), 0);
  // With no elements to write, the binary form is just 64 bytes, and the text form is empty.
  EXPECT_EQ(bin.str().size(), 64u);
  std::ostringstream text;
  ASSERT_EQ(m_scan->Save(text, DATAFILE_TEXT), 0);
  EXPECT_EQ(text.str(), "");
  std::ostringstream grams;
  ASSERT_EQ(m_scan->Save(grams, DATAFILE_GRAMS), 0);
  EXPECT_EQ(grams.str(), "0\r\n0.0000000\r\n-1.0000000\r\n1\r\n1\r\n4\r\n");

  ScanInfo other(0);
  std::istringstream in(bin.str());
  // The binary form reads back as a scan of size 0, whereas the GRAMS form is refused with -1 even
  // though Save produced it.
  EXPECT_EQ(other.ReadBinary(in), 0);
  EXPECT_EQ(other.GetSize(), 0u);
  std::istringstream g(grams.str());
  EXPECT_EQ(other.ReadGrams(g), -1);
}

TEST_F(ScanInfoFixture, ValuesAndContentsAreSharedSafelyBetweenThreads) {
  // Attaching stores DATASTATE_VALID, one of the two states the readers accept, so a reader that
  // runs before the first write passes too.
  Attach();
  Igram igm(1);
  ASSERT_EQ(m_scan->AddSource(&igm), 0);
  // The workers only raise this flag; the expectation itself is checked once, after all of them
  // have been joined.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 500; ++k) {
        // Thread 0 is the only writer. The other two read the state, search the queue and build
        // masks at the same time.
        if (t == 0) {
          m_scan->SetDataState(k % 2 ? DATASTATE_VALID : DATASTATE_REJECTED);
          m_scan->SetDataStateDetails(k);
        } else {
          std::int32_t s = m_scan->GetDataState();
          if (s != DATASTATE_VALID && s != DATASTATE_REJECTED) bad = true;
          GenericData* found = m_scan->FindObject(DATATYPE_IGRAM, 0);
          if (found != &igm) bad = true;
          // Every successful search added a reference; without this release the count of igm would
          // keep growing.
          if (found) found->Release();
          std::uint32_t singles = 0;
          m_scan->GetTypeMasks(&singles, nullptr, nullptr);
          if (singles != DATATYPE_IGRAM) bad = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
  // The reset waits until the threads have ended, because they still search the queue, and comes
  // before igm goes out of scope.
  m_scan->Reset();
}
