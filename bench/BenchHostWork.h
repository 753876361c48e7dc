#pragma once
#include <cstdint>

#include "IgramCoadder.h"
#include "IgramCreator.h"
#include "MiniSBeamCreator.h"
#include "RawEncoderCreator.h"
#include "RawIgramCreator.h"
#include "RawLaserCreator.h"
#include "SBeamCreator.h"
#include "SpectrumCreator.h"

class Igram;
class MetaVals;
class RawHwData;
class SBeam;

namespace nalto {

// The emulated instrument's two recorded blocks with their MetaVals, as its
// collector delivers them.
struct BenchEmulatorScans {
  BenchEmulatorScans();
  ~BenchEmulatorScans();
  BenchEmulatorScans(const BenchEmulatorScans&) = delete;
  BenchEmulatorScans& operator=(const BenchEmulatorScans&) = delete;
  bool Ok() const { return raw[0] && raw[1] && meta[0] && meta[1]; }
  RawHwData* raw[2] = {};
  MetaVals* meta[2] = {};
};

// Every conversion a scan goes through with every node active, in the
// chain's order, on one thread: raw IR, laser and encoder unpacking, the
// interferogram with its velocity curve, the single beam, the mini single
// beam, the spectrum against a background, and the coadd step.
class BenchHostWork {
 public:
  // The background is the single beam of `raw`/`meta`.
  BenchHostWork(RawHwData* raw, MetaVals* meta);
  ~BenchHostWork();
  BenchHostWork(const BenchHostWork&) = delete;
  BenchHostWork& operator=(const BenchHostWork&) = delete;
  bool Ok() const { return m_background != nullptr; }

  // Times of one scan's stages, seconds.
  struct Times {
    double raw = 0, igram = 0, sbeam = 0, mini = 0, spectrum = 0, coadd = 0, release = 0;
    double Total() const { return raw + igram + sbeam + mini + spectrum + coadd + release; }
  };
  // One scan; the number of conversions that gave no result.
  std::int32_t Scan(RawHwData* raw, MetaVals* meta, std::int32_t scanNum, Times* t);

  RawIgramCreator rawIgram;
  RawLaserCreator rawLaser;
  RawEncoderCreator rawEncoder;
  IgramCreator igramCreator;
  SBeamCreator sbeamCreator;
  MiniSBeamCreator miniCreator;
  SpectrumCreator spectrumCreator;
  IgramCoadder coadder;

 private:
  Igram* m_bkIgram = nullptr;
  SBeam* m_background = nullptr;
};

// The emulator's scans (the two blocks in turn) through a BenchHostWork on
// a thread of its own placed on processor `cpu`: the median of the scans'
// times, microseconds, after `warm` scans left out; 0 when the thread could
// not be placed there or a conversion failed. The reference for the chain
// on the processor its data manager thread ran on, at the same minute.
double BenchConversionsOnCpu(int cpu, std::int32_t scans, std::int32_t warm);

}  // namespace nalto
