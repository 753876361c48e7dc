#pragma once
#include <cstdint>
#include <memory>

#include <nalto/DMutex.h>
#include <nalto/SettingsRecords.h>

class MetaVals;
class RawHwData;

namespace nalto {

class IgramCreator;
class SBeamCreator;
class SpectrumCreator;

// The conversion self-test behind mKeplo::RunFilterTest: drives the
// interferogram and single-beam conversions directly on the caller's
// thread, outside the data manager and without messages, so that the
// conversion code can be exercised and timed without an instrument.
//
// It owns an interferogram, a single-beam and a spectrum creator of its own
// (full filters: each starts its task, which the tests never use). Every
// test builds the fixed test settings and two built-in test scans of two
// zero words each; such scans have no laser crossings, so no interferogram
// is made from them and the tests exercise the entry, checking and release
// paths. Each test releases everything it took, so the pools' counts are
// the same afterwards. Single beams are computed under the process-wide
// engine mutex, so a test beside a running collection never overlaps the
// chain's single beams.
class FilterTest {
 public:
  FilterTest();
  virtual ~FilterTest();
  FilterTest(const FilterTest&) = delete;
  FilterTest& operator=(const FilterTest&) = delete;

  // Test 0 (interferograms), 1 (single beams from fixed interferograms) or
  // 2 (the whole path), each repeated count / 2 times: 0; any other test
  // number: -1.
  std::int32_t Run(std::int32_t test, std::int32_t count);

  // The engine information read before a test (not used by the tests).
  EngineInfo& GetEngineInfo() { return m_EngineInfo; }

  // The fixed test settings, one MetaVals with one reference from its pool
  // (null when the pool yields none).
  static MetaVals* MakeSettings();
  // The two test scans, each with one reference (null when the pool
  // yields none).
  static void MakeScans(RawHwData* scans[2]);

 private:
  std::int32_t RunIgrams(MetaVals* meta, RawHwData* const scans[2], std::int32_t repeats);
  std::int32_t RunSBeams(MetaVals* meta, RawHwData* const scans[2], std::int32_t repeats);
  std::int32_t RunWholePath(MetaVals* meta, RawHwData* const scans[2], std::int32_t repeats);

  DMutex m_DataLock;
  std::unique_ptr<IgramCreator> m_pIgramCreator;
  std::unique_ptr<SBeamCreator> m_pSBeamCreator;
  std::unique_ptr<SpectrumCreator> m_pSpectrumCreator;
  EngineInfo m_EngineInfo{};
};

}  // namespace nalto
