#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "SpectrumData.h"
#include <nalto/mKeplo.h>

// Drives one instrument object for the command-line tool: connects, sets
// the collection up, runs background and sample collects as windows of one
// continuous collection (told apart by their collect ids) and keeps the
// complete results. Callbacks arrive on the instrument's data thread; the
// session hands what it needs to the caller's thread under its lock.
class CollectSession {
 public:
  struct Options {
    bool playback = false;
    FileCollectInfo playbackInfo{};
    int sample = EDC_SAMPLE_NONE;  // emulator only
    int coadds = 4;
    int resolution = 0;  // 0: the instrument's setting
    int timeoutSeconds = 120;
  };

  struct Progress {
    int scans = 0;          // scans of the current collect seen
    int rejects = 0;        // of those, rejected
    int scansInCoadd = 0;   // in the running coadd
    int coaddCount = 0;
    int coaddsDone = 0;
  };

  // Per-scan summary for `watch`.
  struct ScanLine {
    std::uint32_t collectId;
    int scanNum;
    bool rejected;
    double irPercent;
    double laserPercent;
    int scansInCoadd;
    int coaddCount;
  };

  CollectSession();
  ~CollectSession();

  // 0, or a negative code with *error set.
  int Connect(const Options& opt, std::string* error);
  mKeplo& Instrument() { return *m_pKeplo; }

  // Runs one collect of `mode` until a complete coadded single beam (and,
  // when wanted, spectrum) of it has arrived. `progress` is called on the
  // caller's thread about ten times a second. 0, or -1 on timeout.
  int Collect(int mode, bool wantSpectrum, SpectrumData* singleBeam, SpectrumData* spectrum,
              const std::function<void(const Progress&)>& progress, std::string* error);
  // Background single beam, sample single beam and their spectrum computed
  // on demand from the last complete results.
  int ComputeSpectrum(int mode, SpectrumData* out, std::string* error);
  // Keeps the single beams of the most recent collects for saving.
  SBeam* LastBackground() { return m_pBackground; }
  SBeam* LastSample() { return m_pSample; }
  Spectrum* LastSpectrum() { return m_pSpectrum; }

  // Collects continuously and calls `line` for every scan, until `seconds`
  // have passed or `count` scans were seen.
  int Watch(int seconds, int count,
            const std::function<void(const ScanLine&)>& line, std::string* error);

  void Stop();

 private:
  static void OnData(std::uint32_t generation, std::intptr_t object);
  static void OnStatus(std::uint32_t code, std::intptr_t value);
  void HandleData(GenericData* object);
  static void ToSpectrumData(GenericData* object, SpectrumData* out);

  mKeplo* m_pKeplo = nullptr;
  std::mutex m_lock;
  std::condition_variable m_cond;
  std::uint32_t m_nCollectId = 0;   // collect being waited for
  std::uint32_t m_nLastScanId = 0;  // collect id of the last ScanInfo seen
  Progress m_progress;
  SBeam* m_pCompleteBeam = nullptr;   // complete coadd of m_nCollectId
  Spectrum* m_pCompleteSpec = nullptr;
  SBeam* m_pBackground = nullptr;
  SBeam* m_pSample = nullptr;
  Spectrum* m_pSpectrum = nullptr;
  bool m_bStopped = false;
  bool m_bRunning = false;
  std::function<void(const ScanLine&)> m_watchLine;
  int m_nWatchScans = 0;
  int m_nTimeoutSeconds = 120;
};
