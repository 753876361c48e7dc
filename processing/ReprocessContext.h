#pragma once
#include <cstdint>
#include <memory>

class MetaVals;
class RawHwData;
class SBeam;
class Spectrum;

namespace nalto {

class IgramCoadder;
class IgramCreator;
class SBeamCreator;
class SpectrumCreator;

// One worker's processing context for reprocessing recorded scans: its own
// interferogram creator, coadder, single-beam filter (with a single-beam
// engine of its own) and spectrum creator, whose conversions the worker's
// thread calls directly. No data manager and no instrument object stand
// behind it; the filters' tasks stay idle.
//
// A scan takes the steps the chain's active nodes take for a collection of
// single beams and coadded single beams: the interferogram; on the scan's
// settings what the single-beam node writes back (the standardization type
// used); the coadder, counting the scan into the coadd as the data manager
// does (and resetting the coadder at the data manager's reject limit); and
// for a complete coadd its single beam. The results are bit for bit those
// of the chain with the same scans and settings.
//
// A context is used by one thread at a time.
class ReprocessContext {
 public:
  // What AddScan made of a scan.
  enum Outcome : std::int32_t {
    kFailed = -1,   // a conversion failed (out of memory, or settings the data cannot give)
    kNoIgram = 0,   // no interferogram: the scan does not reach the coadd
    kRejected = 1,  // the coadder refused it
    kPartial = 2,   // added; the coadd is not complete yet
    kComplete = 3,  // added, and the coadd is complete: its single beam is made
  };
  // Rejects a coadd takes before the coadder is reset (as the data manager
  // does).
  static constexpr std::int32_t kRejectLimit = 100;

  ReprocessContext();
  ~ReprocessContext();
  ReprocessContext(const ReprocessContext&) = delete;
  ReprocessContext& operator=(const ReprocessContext&) = delete;

  // False when a filter or the engine could not be made.
  bool Ok() const { return m_bOk; }

  // Starts a new coadd: the next scan begins it afresh.
  void StartGroup();
  // Processes one scan (raw block and its settings, both owned by the
  // caller; the settings receive what the conversions write). On kComplete
  // *sbeam (when not null) receives the coadd's single beam with one
  // reference for the caller, or stays null when it could not be made (the
  // outcome is then kFailed).
  Outcome AddScan(RawHwData* raw, MetaVals* meta, SBeam** sbeam);

  // The spectrum of `sample` against `background` (type 1 absorbance, 2
  // transmittance) as the chain's coadd spectrum node makes it; one
  // reference for the caller, or null.
  Spectrum* MakeSpectrum(SBeam* background, SBeam* sample, std::int32_t type);

 private:
  std::unique_ptr<IgramCreator> m_pIgram;
  std::unique_ptr<IgramCoadder> m_pCoadder;
  std::unique_ptr<SBeamCreator> m_pSBeam;
  std::unique_ptr<SpectrumCreator> m_pSpectrum;
  bool m_bOk = false;
};

}  // namespace nalto
