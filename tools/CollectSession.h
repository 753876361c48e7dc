#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <vector>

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
    // A USB instrument instead of the emulator: the first one found, or the
    // one at usbPath.
    bool usb = false;
    std::string usbPath;
    // A network instrument (host text, optionally with :PORT or as
    // [v6addr]:PORT), or a serial one (device path), when not empty.
    std::string network;
    std::string serialPath;
    bool RealInstrument() const { return usb || !network.empty() || !serialPath.empty(); }
    FileCollectInfo playbackInfo{};
    bool record = false;           // deliver the raw scans too (Record)
    int sample = EDC_SAMPLE_NONE;  // emulator only
    double noise = 1.0;            // emulator only
    int coadds = 4;
    int resolution = 0;  // 0: the instrument's setting
    // Single-beam settings; -1: the instrument's.
    int apodization = -1, phaseApodization = -1, phaseCorrection = -1, zeroFill = -1, offsetCorrection = -1;
    bool HasSBeamSettings() const {
      return apodization >= 0 || phaseApodization >= 0 || phaseCorrection >= 0 || zeroFill >= 0 ||
             offsetCorrection >= 0;
    }
    int timeoutSeconds = 120;
    // Asked several times a second while waiting; true ends the wait
    // (Collect and Watch return kInterrupted).
    std::function<bool()> interrupted;
  };

  static constexpr int kInterrupted = -2;
  // An address text as the network channel takes it.
  static std::u16string Utf8ToUtf16Text(const std::string& text);

  struct Progress {
    int scans = 0;         // scans of the current collect seen
    int rejects = 0;       // of those, rejected
    int scansInCoadd = 0;  // in the running coadd
    int coaddCount = 0;
    int coaddsDone = 0;
    std::string lastReject;  // why the last rejected scan was rejected
    bool linkLost = false;   // the link to the instrument is down; the collect waits for it
    int linkRegained = 0;    // times the link came back during this collect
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
    std::string rejectReason;  // empty unless rejected
  };

  // What the connected instrument delivers, from one scan taken before
  // anything else.
  struct Capability {
    int pointsToRight = 0;  // interferogram points right of the centerburst
    int resolution = 0;     // resolution setting now in effect
  };

  // The text for a scan's reject details.
  static std::string RejectReason(std::int32_t details);

  CollectSession();
  ~CollectSession();

  // 0, or a negative code with *error set.
  int Connect(const Options& opt, std::string* error);
  mKeplo& Instrument() { return *m_pKeplo; }

  // Starts the continuous collection and reads what the instrument
  // delivers from its first scan. 0, or -1 with *error set (no scan in
  // time), kInterrupted.
  int Probe(Capability* out, std::string* error);
  // The resolution values the instrument can deliver with `pointsToRight`
  // points right of the centerburst: the codes whose points fit.
  static bool ResolutionFits(int resolution, int pointsToRight);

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
  int Watch(int seconds, int count, const std::function<void(const ScanLine&)>& line, std::string* error);

  // One setting of a scan: key and value (int32, float or double by the
  // key's type).
  struct Setting {
    std::uint32_t key;
    double value;
  };
  // Runs one collect of `mode` and hands its first `count` raw scans to
  // `scan` (index, raw block; the session releases it afterwards) on the
  // caller's thread; *settings receives the settings the first of them was
  // measured with. 0, -1 with *error set, kInterrupted, or what `scan`
  // returned when not 0.
  int Record(int mode, int count, const std::function<int(int, RawHwData*)>& scan,
             std::vector<Setting>* settings, std::string* error);

  // Plays another series from now on (the results kept stay valid).
  int SwitchPlayback(const FileCollectInfo& info, std::string* error);

  // Scans in the last complete coadd.
  int LastCoaddScans() const { return m_nLastCoaddScans; }

  // Stops the collection and disconnects; the results kept stay valid.
  void Stop();

  // The values, axis and kind of a single beam or spectrum.
  static void ToSpectrumData(GenericData* object, SpectrumData* out);

 private:
  // Writes the resolution, single-beam and coadd settings of the options.
  void ApplySettings(const Options& opt);
  static void OnData(std::uint32_t generation, std::intptr_t object);
  static void OnStatus(std::uint32_t code, std::intptr_t value);
  void HandleData(GenericData* object);

  std::unique_ptr<mKeplo> m_pKeplo;
  std::mutex m_lock;
  std::condition_variable m_cond;
  std::uint32_t m_nCollectId = 0;   // collect being waited for
  std::uint32_t m_nLastScanId = 0;  // collect id of the last ScanInfo seen
  Progress m_progress;
  SBeam* m_pCompleteBeam = nullptr;  // complete coadd of m_nCollectId
  Spectrum* m_pCompleteSpec = nullptr;
  SBeam* m_pBackground = nullptr;
  SBeam* m_pSample = nullptr;
  Spectrum* m_pSpectrum = nullptr;
  bool m_bStopped = false;
  bool m_bRegained = false;  // the link came back: reconnect and go on
  bool m_bRunning = false;
  std::function<void(const ScanLine&)> m_watchLine;
  int m_nWatchScans = 0;
  int m_nTimeoutSeconds = 120;
  std::function<bool()> m_interrupted;
  bool m_bProbing = false;
  int m_nProbePoints = -1;  // set by the probe scan
  int m_nLastCoaddScans = 0;
  Options m_options;
  bool m_bRecording = false;
  std::deque<RawHwData*> m_recorded;  // raw scans of the collect, in order
  std::vector<Setting> m_recordSettings;
  bool m_bHaveRecordSettings = false;
};
