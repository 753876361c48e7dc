/*
 * Repeatedly converts two built-in scans into interferograms and single beams and drops the
 * results. Run takes the lock, makes the settings and scans, passes them to one of three loops and
 * releases them afterwards. The loops only borrow those objects and release just what they create
 * themselves. A null scan or interferogram skips the conversions that need it.
 */
#include "FilterTest.h"

#include <mutex>
#include <nalto/Igram.h>
#include "IgramCreator.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include "DataAllocators.h"
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include "SBeamCreator.h"
#include "SpectrumCreator.h"

namespace nalto {

namespace {

struct TestSetting {
  std::uint32_t key;
  std::int32_t value;
};
// MakeSettings walks the whole table and stores each value with SetInt, so a new row needs an
// integer setting and no other change.
constexpr TestSetting kTestSettings[] = {
    {MKEY_GEN_RES, 4},           {MKEY_GEN_PHASE_PTS, 512},         {MKEY_GEN_PAD_LEFT, 128},
    {MKEY_GEN_PAD_RIGHT, 200},   {MKEY_HW_INSTR_TYPE, 1},           {MKEY_HW_SERVO_MODE, 4},
    {MKEY_SBEAM_APODIZATION, 1}, {MKEY_SBEAM_ZERO_FILL, 0},         {MKEY_SBEAM_OFFSET_CORRECTION, 0},
    {MKEY_SBEAM_PHASE_TYPE, 1},  {MKEY_SBEAM_PHASE_APODIZATION, 1},
};

// Each test scan: two 32-bit words of zeros.
constexpr std::int32_t kScanWords = 2;
constexpr std::int32_t kTestScan[2][kScanWords] = {{0, 0}, {0, 0}};

// Drops the reference of each of the two objects that exists.
template <class T>
void ReleaseAll(T* const* objects) {
  // Slots that were never filled stay null and are skipped. The pointers are not cleared, so an
  // array must be released only once.
  for (int i = 0; i < 2; ++i)
    if (objects[i]) objects[i]->Release();
}

}  // namespace

FilterTest::FilterTest()
    : m_pIgramCreator(std::make_unique<IgramCreator>()),
      m_pSBeamCreator(std::make_unique<SBeamCreator>()),
      m_pSpectrumCreator(std::make_unique<SpectrumCreator>()) {}

// The creators go in the reverse order of their making (the members'
// order).
FilterTest::~FilterTest() = default;

MetaVals* FilterTest::MakeSettings() {
  MetaVals* meta = MetaValsAllocator::Instance().Alloc(-1);
  if (!meta) return nullptr;
  for (const TestSetting& s : kTestSettings) meta->SetInt(s.key, s.value);
  return meta;
}

void FilterTest::MakeScans(RawHwData* scans[2]) {
  for (int i = 0; i < 2; ++i) {
    scans[i] = RawHwDataAllocator::Instance().Alloc(kScanWords);
    if (!scans[i]) continue;
    scans[i]->SetChannelPositions(1, 0);
    scans[i]->SetFromWords(kTestScan[i], kScanWords);
  }
}

std::int32_t FilterTest::Run(std::int32_t test, std::int32_t count) {
  // Rejected before the lock and the allocations, so this return has nothing to release.
  if (test < 0 || test > 2) return -1;
  std::lock_guard<DMutex> guard(m_DataLock);
  // Integer division: a count of 5 gives 2 passes. With 1, 0 or a negative count no pass runs, yet
  // the result is still 0.
  const std::int32_t repeats = count / 2;
  MetaVals* meta = MakeSettings();
  RawHwData* scans[2] = {};
  MakeScans(scans);
  std::int32_t r = 0;
  switch (test) {
    case 0:
      r = RunIgrams(meta, scans, repeats);
      break;
    case 1:
      r = RunSBeams(meta, scans, repeats);
      break;
    default:
      r = RunWholePath(meta, scans, repeats);
      break;
  }
  ReleaseAll(scans);
  // The settings are the test's own; they go back to their pool too.
  if (meta) meta->Release();
  return r;
}

std::int32_t FilterTest::RunIgrams(MetaVals* meta, RawHwData* const scans[2], std::int32_t repeats) {
  for (std::int32_t i = 0; i < repeats; ++i) {
    Igram* igrams[2] = {};
    for (int k = 0; k < 2; ++k)
      if (scans[k]) igrams[k] = m_pIgramCreator->CreateIgram(scans[k], meta, nullptr);
    ReleaseAll(igrams);
  }
  return 0;
}

std::int32_t FilterTest::RunSBeams(MetaVals* meta, RawHwData* const scans[2], std::int32_t repeats) {
  Igram* igrams[2] = {};
  if (scans[0]) igrams[0] = m_pIgramCreator->CreateIgram(scans[0], meta, nullptr);
  // The loop below needs both interferograms, so the second is not attempted when the first is
  // null.
  if (igrams[0] && scans[1]) igrams[1] = m_pIgramCreator->CreateIgram(scans[1], meta, nullptr);
  if (igrams[0] && igrams[1]) {
    for (std::int32_t i = 0; i < repeats; ++i) {
      SBeam* beams[2] = {m_pSBeamCreator->CreateSBeam(igrams[0], meta),
                         m_pSBeamCreator->CreateSBeam(igrams[1], meta)};
      ReleaseAll(beams);
    }
  }
  // Stands outside the check for both, so that a first interferogram without a second is released
  // too.
  ReleaseAll(igrams);
  return 0;
}

std::int32_t FilterTest::RunWholePath(MetaVals* meta, RawHwData* const scans[2], std::int32_t repeats) {
  for (std::int32_t i = 0; i < repeats; ++i) {
    Igram* igrams[2] = {};
    SBeam* beams[2] = {};
    for (int k = 0; k < 2; ++k) {
      // Both chains finish before anything is released, so one pass can hold two interferograms
      // and two single beams at once.
      if (scans[k]) igrams[k] = m_pIgramCreator->CreateIgram(scans[k], meta, nullptr);
      if (igrams[k]) beams[k] = m_pSBeamCreator->CreateSBeam(igrams[k], meta);
    }
    ReleaseAll(igrams);
    ReleaseAll(beams);
  }
  return 0;
}

}  // namespace nalto
