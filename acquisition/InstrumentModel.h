#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "SampleSpectrum.h"

namespace nalto {

// Physical model of the moving-mirror Michelson interferometer, producing
// the raw hardware block of one scan exactly as the instrument delivers it.
//
// The optics: the broadband source of SampleSpectrum through the lab air
// and an optional sample, with a smooth beamsplitter dispersion phase; the
// interferogram is computed once per (detector, sample) on a fine uniform
// optical-path-difference (OPD) grid by an inverse FFT of the spectrum on a
// 1/16 cm^-1 grid, and read at any OPD with a band-limited (windowed sinc)
// interpolator.
//
// The mechanics: the mirror starts at a negative OPD already at speed (with
// a small settling transient, a fixed servo ripple and a random jitter),
// passes zero path difference about 575 laser crossings into the scan and
// decelerates into its turnaround at the end of the block. The speed is
// such that one laser fringe takes samplesPerFringe IR sample periods.
//
// The reference laser: a quadrature pair. The comparator channel is
// sin(2 pi nuL (x - x0)); each of its zero crossings is timestamped by a
// counter that runs at P fine units per IR sample period (P = 480 for
// instrument type 8, else 512) in half units, and that lags the IR
// converter by (laser offset - P) fine units (laser offset 2963 for type 8,
// else 4923). The analog channel, sampled with the IR detector, is
// cos(2 pi nuL (x - x0)): its maxima and minima fall on the crossings.
//
// The block: words alternate IR (even index, bit 0 clear) and laser (odd
// index, bit 0 set) samples, each a 24-bit value shifted left by 8. The low
// bytes carry the timestamps as 16-bit values, four words per value (a
// nibble each in bits 7..4, most significant first, bit 3 set in all four);
// every other word has bit 3 clear and nibble 0. The stream is: the whole
// half-unit count of the first crossing, A = R0 >> 1; then B = A + (R0 & 1);
// then for each further crossing its interval to the previous one in half
// units. A value is sent after its crossing has happened, in the next free
// words; values that would not end at least eight words before the end of
// the block, and crossings whose interval does not fit 16 bits, end the
// stream. Decoded as the unpacking does, entry j of the crossing table is
// floor(P * t_j) with t_j the crossing time in IR sample periods.
//
// Everything is deterministic: the same configuration gives the same words.
// The noise (IR, laser and mirror jitter) comes from (seed, scanIndex).
class InstrumentModel {
 public:
  struct Config {
    std::uint64_t seed = 1;
    std::int32_t instrumentType = 1;
    std::int32_t detectorKind = 2;  // 1 photon (MCT), 2 thermal (DTGS); others as 2
    BeamSample sample = BeamSample::None;
    std::int32_t scanIndex = 0;        // selects the noise of one scan of a series
    double noiseLevel = 1.0;           // scale of all noise; 0 gives a noiseless scan
    bool detectorNoise = true;         // IR detector noise in the block (the emulator
                                       // draws its own for every scan instead)
    double mirrorOffsetUm = 0.0;       // mirror start position shift, in um of OPD;
                                       // positive moves the centerburst later
    double laserWavenumber = 7627.58;  // cm^-1
    double samplesPerFringe = 12.0;    // IR sample periods per laser fringe
    std::int32_t wordCount = 58515;    // words in the block
  };

  // Settings of the instruments the system knows:
  // - instrument type 8 (480 phases) with a thermal detector: 14 samples
  //   per fringe, a block long enough for resolution 4 with the playback
  //   padding, laser 7650 cm^-1 (the playback laser wavenumber);
  // - instrument type 8 with a photon detector: 9 samples per fringe,
  //   58515 words, laser 7650 cm^-1;
  // - every other type (512 phases): 12 samples per fringe, 58515 words,
  //   laser 7627.58 cm^-1 (the emulated instrument's calibration at its
  //   20 degree reading).
  // At these speeds the whole band lies in the pass band of the resampling
  // filter of the instrument type, except for the 512-phase filter, whose
  // error rises from 0.1 % at 3350 cm^-1 to about 3 % at 3900 cm^-1 (the
  // block length limits the speed there).
  static Config DefaultConfig(std::int32_t instrumentType, std::int32_t detectorKind);

  explicit InstrumentModel(const Config& config);
  ~InstrumentModel();
  InstrumentModel(const InstrumentModel&) = delete;
  InstrumentModel& operator=(const InstrumentModel&) = delete;

  // 0, or -1 when the configuration was refused (then the block is empty;
  // the reason is traced).
  std::int32_t Status() const { return m_nStatus; }
  const Config& GetConfig() const { return m_sConfig; }

  // The raw hardware block.
  const std::vector<std::int32_t>& Words() const { return m_vWords; }

  // Filter phases P and laser offset of the instrument type.
  std::int32_t Phases() const { return m_nPhases; }
  std::int32_t LaserOffset() const { return m_nLaserOffset; }

  // The timestamped laser crossings carried in the block, in order:
  // exact times in IR sample periods, and the fine positions the side
  // channel encodes (floor(P * time)).
  const std::vector<double>& CrossingTimes() const { return m_vCrossingTimes; }
  const std::vector<std::int32_t>& CrossingPositions() const { return m_vCrossingPositions; }

  // Mirror position (OPD, cm) at a time in IR sample periods (sample n is
  // taken at time n); beyond the block the position continues linearly.
  double OpdAtTime(double t) const;
  // Time (IR sample periods) at which the OPD is 0.
  double ZpdTime() const { return m_dZpdTime; }
  // Noiseless IR reading (counts) at an OPD (cm); valid for |opd| < 8 cm.
  double IdealSignal(double opd) const;
  // IR reading far from the centerburst (the converter's offset).
  double DcLevel() const;

  struct Table;  // interferogram on the OPD grid (shared, immutable)

 private:
  bool Validate();
  void Generate();
  double SolveTime(double opd, std::size_t& n) const;

  Config m_sConfig;
  std::int32_t m_nStatus = -1;
  std::int32_t m_nPhases = 512;
  std::int32_t m_nLaserOffset = 4923;
  std::shared_ptr<const Table> m_pTable;
  double m_dGain = 0.0;
  double m_dZpdTime = 0.0;

  // Mirror motion.
  std::vector<double> m_vOpd;    // OPD at each sample time
  std::vector<double> m_vSpeed;  // velocity at each sample time

  std::vector<std::int32_t> m_vWords;
  std::vector<double> m_vCrossingTimes;
  std::vector<std::int32_t> m_vCrossingPositions;
};

}  // namespace nalto
