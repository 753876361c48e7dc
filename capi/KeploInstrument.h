#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <keplo/Keplo.h>
#include <nalto/mKeplo.h>

#include "KeploEventHandle.h"

namespace nalto {

// The flat interface's rules with a clock. The defaults are what
// applications get; tests pass a scaled record.
struct KeploTimings {
  int stopAckMs = 10000;      // wait for the instrument to acknowledge a stop
  int wakeHoldMs = 100;       // waiters woken on loss or shutdown: events kept set this long
  int regainSettleMs = 2000;  // a regained link settles before the resync
  int resyncRetryMs = 2000;   // between resync attempts while the link stays back
  int resyncAttempts = 10;
};

// Where the flat interface keeps its files; tests point them elsewhere.
struct KeploPaths {
  std::filesystem::path settingsFile;  // empty: beside the program
  std::filesystem::path registryFile;  // empty: the per-user default
  std::filesystem::path statsFile;     // empty: the per-user default
  // $XDG_STATE_HOME/nalto/q8dbg.txt (default ~/.local/state/nalto/q8dbg.txt).
  static std::filesystem::path DefaultStatsFile();
};

// The one instrument behind the flat functions. It keeps an mKeplo in
// continuous data while connected and treats every requested collection as
// a window in that stream, recognised by its collect id. All notifications
// run on its own data thread; results are handed to the application's
// threads under the data mutex.
class KeploInstrument {
 public:
  enum State : std::int32_t { kInit = 0, kCollecting = 1, kDataReady = 2, kAborting = 3, kError = 4 };

  explicit KeploInstrument(KeploPaths paths = {}, KeploTimings timings = {});
  virtual ~KeploInstrument();
  KeploInstrument(const KeploInstrument&) = delete;
  KeploInstrument& operator=(const KeploInstrument&) = delete;

  // Life cycle. Init: 0, -1 (no instrument object), -2 (connect failed).
  std::int32_t Init(std::int32_t commType, const void* target, std::int32_t targetLength);
  std::int32_t Resync();
  void DisconnectFully();
  // Wakes every waiting live call for good (the instrument is going away).
  void Close();

  // Collections. Each refuses with 0 while busy.
  std::int32_t StartSingleBeam(std::int32_t coadds, std::int32_t resolution, bool background, bool clean);
  std::int32_t StartSpectrum(std::int32_t coadds, std::int32_t resolution, std::int32_t flag);
  std::int32_t StartCoaddedIgram(std::int32_t coadds, std::int32_t resolution, std::int32_t phasePoints,
                                 KeploEvent* notify);
  std::int32_t KillCollection();
  bool IsBusy() const;

  // Result readers (range copies; see CopyRange).
  enum class Result { SingleBeam, Background, Clean, Spectrum };
  std::int32_t GetResult(Result which, double* array, std::int32_t length, double* start, double* end,
                         std::int32_t* resolution);
  std::int32_t GetCoaddedIgram(double* array, std::int32_t length);
  std::int32_t SetBackgroundData(const double* data, std::int32_t count, double start, double end,
                                 std::int32_t resolution);
  bool HasBackground(std::int32_t* resolution);

  // Live data (block until data arrives, loss, shutdown or Close).
  std::int32_t GetLiveSingleBeam(std::int32_t resolution, double* array, std::int32_t length, double* start,
                                 double* end, std::int32_t* outResolution);
  std::int32_t GetLiveSpectrum(double start, double end, std::int32_t resolution, std::int32_t spectrumMode,
                               double* array, std::int32_t length, double* outStart, double* outEnd,
                               std::int32_t* outResolution);
  std::int32_t GetLiveIGram(std::int32_t resolution, double* array, std::int32_t length,
                            std::int32_t* firstIndex, std::int32_t* lastIndex, std::int32_t* outResolution);
  std::int32_t GetLiveRawData(std::int32_t resolution, std::int32_t* ir, std::int32_t* irLength,
                              std::int32_t* laser, std::int32_t* laserLength, std::int32_t* encoder,
                              std::int32_t* encoderLength, std::int32_t* encoderExtra);

  // Settings.
  std::int32_t SetComputeParams(std::int32_t phasePoints, std::int32_t phaseType, std::int32_t phaseApod,
                                std::int32_t apod, std::int32_t zeroFill, std::int32_t offsetCorr);
  void SetBandwidthMode(bool on) { m_bBandwidthMode = on; }
  void SetRange(double start, double end);
  void SetSpectrumMode(std::int32_t mode) { m_nSpectrumMode = mode; }

  // Hooks.
  void SetStatusWindow(KeploWindow* window) { m_pStatusWindow = window; }
  void SetButtonWindow(int button, KeploWindow* window);
  void SetStatusEvent(KeploEvent* event) { m_pStatusEvent = event; }

  // Status and progress.
  std::int32_t ConnState() const { return m_nConnState; }
  std::int32_t Status() const { return m_nStatus; }
  std::int32_t StatusDetail() const { return m_nStatusDetail; }
  // Reading a shutdown status turns it into "connection lost".
  void AcknowledgeShutdownStatus();
  void GetProgress(KeploProgressRec* rec);
  void GetSyncdVals(KeploSyncdValsRec* rec);

  mKeplo* Instrument() { return m_pFt.get(); }
  // Fills the version record from the instrument (also kept inside).
  std::int32_t FillVersionRecord(KeploVersionRec* rec);

  // The number of points of a range at a resolution.
  static std::int32_t RangePoints(double start, double end, std::int32_t resolution);
  // Copies the points of [start, end] of an even-x-axis object (single beam
  // or spectrum) into array. Returns the count; -9 when array is too short
  // (tooSmallText traced); a null array returns only the count.
  static std::int32_t CopyRange(GenericData* object, double start, double end, double* array,
                                std::int32_t length, double* outStart, double* outEnd,
                                std::int32_t* outResolution, const char* tooSmallText);
  // Element-wise ratio of two arrays (absorbance or percent transmittance).
  static void RatioSpectrum(const double* a, const double* b, double* out, std::int32_t count,
                            std::int32_t mode);
  static const char* RejectName(std::uint32_t scanState);
  static const char* StateName(std::int32_t state);

 private:
  struct Call {
    enum Kind { kData, kStatus, kStop } kind;
    std::uint32_t generation;
    std::intptr_t value;
  };

  // The data thread: runs queued calls during its waits.
  bool StartDataThread();
  void StopDataThread();
  bool QueueCall(const Call& call);
  void DataThreadMain();
  static void OnDataCallback(std::uint32_t generation, std::intptr_t object);
  static void OnStatusCallback(std::uint32_t code, std::intptr_t value);

  void NewData(std::uint32_t generation, GenericData* object);
  void NewStatus(std::uint32_t code);
  void HandleScan(ScanInfo* scan);
  void UpdateStatistics(ScanInfo* scan, std::int32_t scanNum, std::int32_t rejects);
  void PostStatus(std::int32_t scanNum);
  void WakeWaiters();
  void WriteStats(const char* format, ...) __attribute__((format(printf, 2, 3)));

  void ReadRegistry();  // before the data thread reads settings
  void ApplyCollectSettings();
  void SetUpdateMode(std::int32_t mode);
  void IdleNotifications();
  void CollectNotifications(std::uint32_t types, std::uint32_t subTypes);
  void BeginCollection(std::int32_t coadds, std::int32_t resolution, bool singleBeam, const char* traceText);
  void ClearLiveModes();
  void ResetStatistics();
  void KillThread();
  std::int32_t LaserReference() const;
  bool WaitFor(KeploEvent* event);
  void StartLive(std::uint32_t types, std::int32_t resolution);
  bool ConnectedAndReady() const { return m_nStatus == KEPLO_STATUS_READY; }

  // Hardware-side steps (instrument settings and identity).
  void ApplyConnectDefaults();
  void SetServoForCollections();
  void SetActiveCollect(bool on);
  std::uint32_t ReadAndClearButtons();

  static void Replace(GenericData*& slot, GenericData* object);
  static void Drop(GenericData*& slot);

  KeploPaths m_paths;
  KeploTimings m_timings;
  std::unique_ptr<mKeplo> m_pFt;

  // Connection.
  std::atomic<std::int32_t> m_nConnState{0};
  std::int32_t m_nCommType = 0;
  std::vector<std::uint8_t> m_target;
  bool m_bHasTarget = false;

  // Collection settings.
  IgramSettings m_igram{4, 512, 128, 200};
  SBeamSettings m_sbeam{1, 0, 0, 1, 1};
  std::atomic<std::int32_t> m_nCoadds{4};
  std::atomic<std::int32_t> m_nSpectrumMode{2};
  std::atomic<std::int32_t> m_nRejectMode{0};
  std::int32_t m_nLaserRef[2] = {0, 0};  // older, newer
  std::atomic<bool> m_bRecordStats{false};

  // Collection.
  std::atomic<std::int32_t> m_nState{kInit};
  std::atomic<std::int32_t> m_nCollectId{0};
  std::atomic<bool> m_bCounting{false};
  std::atomic<std::int32_t> m_nScanNum{0};
  std::atomic<std::int32_t> m_nPrevRejects{0};
  std::int32_t m_ring[10] = {};
  std::int32_t m_nRingPos = 0;
  std::atomic<std::int32_t> m_nRingSum{0};
  std::atomic<std::uint32_t> m_nLastScanState{0};
  std::atomic<std::int32_t> m_nLastScanStateCount{0};
  std::atomic<std::int32_t> m_nUpdateMode{-1};

  // Requests.
  std::atomic<bool> m_bWantBackground{false};
  std::atomic<bool> m_bWantClean{false};
  std::atomic<bool> m_bWantSpectrum{false};
  std::atomic<bool> m_bLiveSBeam{false};
  std::atomic<bool> m_bLiveSpectrum{false};
  std::atomic<bool> m_bLiveRaw{false};
  std::atomic<bool> m_bLiveIgram{false};
  std::atomic<std::int32_t> m_nLiveRes{0};
  std::atomic<bool> m_bBandwidthMode{false};
  std::atomic<bool> m_bWantIgram{false};

  // Results, under m_dataLock.
  mutable std::recursive_mutex m_dataLock;
  GenericData* m_pSBeam = nullptr;
  GenericData* m_pBackground = nullptr;
  GenericData* m_pMiniBackground = nullptr;
  GenericData* m_pSampleSBeam = nullptr;
  GenericData* m_pClean = nullptr;
  GenericData* m_pSpectrum = nullptr;
  GenericData* m_pCoaddIgram = nullptr;
  GenericData* m_pMonitorSBeamRef = nullptr;
  GenericData* m_pLiveMiniSBeam = nullptr;
  GenericData* m_pLiveSpectrum = nullptr;
  GenericData* m_pLiveMiniSpectrum = nullptr;
  GenericData* m_pMonitorSpectrumRef = nullptr;
  GenericData* m_pLiveIgram = nullptr;
  GenericData* m_pIGramRef = nullptr;
  GenericData* m_pRawIr = nullptr;
  GenericData* m_pRawLaser = nullptr;
  GenericData* m_pRawEncoder = nullptr;
  double m_fStart = 0.0;
  double m_fEnd = 0.0;

  // Synchronisation.
  KeploEvent* m_pMonitorEvent = nullptr;
  KeploEvent* m_pIgramEvent = nullptr;
  KeploEvent* m_pRawEvent = nullptr;
  KeploEvent* m_pClosing = nullptr;  // set once, never reset: wakes every waiter
  std::atomic<bool> m_bClosing{false};

  // Data thread.
  std::thread m_thread;
  std::mutex m_callLock;
  std::condition_variable m_callCond;
  std::deque<Call> m_calls;
  bool m_bThreadRunning = false;  // under m_callLock
  std::atomic<bool> m_bWaitStop{false};
  std::atomic<bool> m_bDisconnecting{false};

  // Application hooks (caller-owned; never closed here).
  std::atomic<KeploWindow*> m_pStatusWindow{nullptr};
  std::atomic<KeploWindow*> m_pButton1Window{nullptr};
  std::atomic<KeploWindow*> m_pButton2Window{nullptr};
  std::atomic<KeploEvent*> m_pStatusEvent{nullptr};
  std::atomic<KeploEvent*> m_pIgramNotify{nullptr};

  // Status.
  std::atomic<std::int32_t> m_nStatus{KEPLO_STATUS_NOT_CONNECTED};
  std::atomic<std::int32_t> m_nStatusDetail{0};
  std::atomic<std::int32_t> m_nErrorCode{0};
  KeploSyncdValsRec m_syncd{};
  KeploVersionRec m_version{};

  // Statistics.
  std::mutex m_statsLock;
  std::FILE* m_pStats = nullptr;
};

}  // namespace nalto
