#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nalto/FileCollectInfo.h>
#include "RecordedSettings.h"

class SBeam;
class Spectrum;

namespace nalto {

class ReprocessContext;

// Processes recorded series of raw scans (as `nalto record` writes them and
// the file player plays them) again, with settings of the caller's choice,
// on worker threads: one processing context per worker, no data manager, no
// instrument object.
//
// Each series is cut into coadd groups: group g starts at file first + g *
// coadds and takes the scans from there on, as a collection started at that
// file takes them (a rejected scan is replaced by the next file, and the
// series repeats after its last file). A series of fewer files than the
// coadd count gives one group. Each group is what a fresh live collection
// of the series started at its first file gives, bit for bit: its scans
// carry the settings the player gives them (the chosen settings, then the
// recording's, then the player's defaults).
//
// Groups are independent, so the workers take whole groups; within a group
// the scans are coadded in file order, as the chain coadds them.
class ReprocessEngine {
 public:
  // The settings to process with. A negative value (0 for the resolution)
  // keeps the recording's.
  struct Settings {
    std::int32_t resolution = 0;         // 1, 2, 4, 8 or 16 cm-1
    std::int32_t apodization = -1;       // window of the interferogram, 0 .. 7
    std::int32_t phaseApodization = -1;  // window of the phase interferogram, 0 .. 7
    std::int32_t phaseCorrection = -1;   // 1: Mertz (the only one that computes)
    std::int32_t zeroFill = -1;          // extra factors of two, 0 .. 2
    std::int32_t offsetCorrection = -1;  // 0 none, 1 mean, 2 linear
    std::int32_t coadds = 4;             // scans per coadd, >= 1
  };

  // Result codes.
  enum : std::int32_t {
    kOk = 0,
    kBadSettings = -1,  // a setting out of range
    kBadSeries = -2,    // a series whose files or settings file cannot be read
    kResolution = -3,   // the recording does not reach far enough for the resolution
    kNoCoadd = -4,      // a group gave no complete coadd
    kFailed = -5,       // out of memory, or a conversion failed
  };

  // One coadd group's outcome.
  struct Group {
    std::int32_t series = 0;
    std::int32_t firstFile = 0;  // file index the group starts at
    std::int32_t scansRead = 0;  // files read for it
    std::int32_t rejected = 0;   // scans the coadder refused
    SBeam* sbeam = nullptr;      // the coadd's single beam (held by the engine)
  };

  ReprocessEngine();
  ~ReprocessEngine();
  ReprocessEngine(const ReprocessEngine&) = delete;
  ReprocessEngine& operator=(const ReprocessEngine&) = delete;

  // Adds a series: its first and last file index are taken from `info`
  // (m_nLastIndex below m_nFirstIndex: the files numbered on from the first
  // without a gap); every file must exist, and a settings file beside the
  // series must parse. Its index, or kBadSeries with the error text set.
  std::int32_t AddSeries(const FileCollectInfo& info);
  std::int32_t SeriesCount() const { return static_cast<std::int32_t>(m_series.size()); }
  // Files in a series.
  std::int32_t FileCount(std::int32_t series) const;

  // Checks the settings (kBadSettings with the error text, else kOk).
  static std::int32_t CheckSettings(const Settings& s, std::string* error);

  // Processes every group of every series with `workers` threads (1 ..
  // 256): the calling thread and workers - 1 threads of the engine. The
  // workers' contexts (each on its own thread) and threads are made at the
  // first Run that needs them and kept for the next (between Runs the
  // threads sleep). kOk, or the first error (the error text says which group
  // and why); the groups done stay available.
  std::int32_t Run(const Settings& settings, std::int32_t workers) {
    return Run(settings, workers, 0, kAllGroups);
  }
  // The same for the groups first .. first + count - 1 of each series only
  // (the results of earlier runs are given back), so that a long series can
  // be processed and written in parts.
  static constexpr std::int32_t kAllGroups = 0x7FFFFFFF;
  std::int32_t Run(const Settings& settings, std::int32_t workers, std::int32_t first, std::int32_t count);
  // Groups a series gives with `coadds` scans per coadd.
  std::int32_t GroupTotal(std::int32_t series, std::int32_t coadds) const;

  const std::vector<Group>& Groups() const { return m_groups; }
  // The groups of one series, in order (indexes into Groups()).
  std::vector<std::int32_t> GroupsOf(std::int32_t series) const;
  // Scans processed by the last Run (files read, over all groups).
  std::int64_t ScansProcessed() const { return m_nScans; }
  // Over the workers of the last Run: the time they were at work (wall
  // clock) and the CPU time they used, in seconds. The difference is time
  // a worker was off its CPU (waiting for one on a busy machine, or
  // blocked).
  double WorkerSeconds() const { return m_workerSeconds; }
  double WorkerCpuSeconds() const { return m_workerCpuSeconds; }
  // Of the time off the CPU, how long the workers were ready to run but
  // waited for a CPU (0 where the scheduler keeps no such account).
  double WorkerCpuWaitSeconds() const { return m_workerWaitSeconds; }
  // The last Run's own wall-clock time from the start of its work to the end
  // of its last worker's, in seconds; the workers' times above against
  // workers x this show the time a worker had no group left (the end of a
  // Run, where the last groups finish one by one).
  double RunSeconds() const { return m_runSeconds; }
  // Over the workers of the last Run: the time from the Run's start to the
  // start of each worker's work (a thread's wake-up), in seconds.
  double WorkerStartSeconds() const { return m_workerStartSeconds; }

  // The spectrum of a sample group's single beam against a background
  // group's (type 1 absorbance, 2 transmittance), as the chain's coadd
  // spectrum node makes it; one reference for the caller, or null.
  Spectrum* MakeSpectrum(SBeam* background, SBeam* sample, std::int32_t type);

  const std::string& Error() const { return m_error; }

 private:
  struct Series {
    FileCollectInfo info{};
    std::int32_t first = 0;
    std::int32_t last = 0;
    std::vector<RecordedSettings::Entry> recorded;
  };
  // A worker's context and raw block, kept from one Run to the next.
  struct Worker;
  void ReleaseGroups();
  // Runs `job` on the slots of workers 0 .. n - 1 (the job makes a missing
  // worker): worker 0 on the calling thread, the others on the engine's
  // threads (made here when missing). Returns when every worker has
  // finished it.
  void RunOnWorkers(std::int32_t n, const std::function<void(std::unique_ptr<Worker>&)>& job);
  void ThreadMain(std::size_t index, std::uint64_t seen);
  void StopThreads();

  std::vector<Series> m_series;
  std::vector<Group> m_groups;
  std::int64_t m_nScans = 0;
  double m_workerSeconds = 0.0;
  double m_workerCpuSeconds = 0.0;
  double m_workerWaitSeconds = 0.0;
  double m_runSeconds = 0.0;
  double m_workerStartSeconds = 0.0;
  std::string m_error;
  std::unique_ptr<ReprocessContext> m_pSpectrumContext;  // for MakeSpectrum
  std::vector<std::unique_ptr<Worker>> m_workers;

  // The engine's threads: thread i - 1 serves worker i. A Run hands them
  // its job with a new generation number and waits until `m_nBusy` is 0.
  std::vector<std::thread> m_threads;
  std::mutex m_poolLock;
  std::condition_variable m_poolWake;  // threads: a new generation or the end
  std::condition_variable m_poolDone;  // the Run: the last busy thread finished
  std::uint64_t m_nGeneration = 0;
  std::atomic<std::uint64_t> m_nPosted{0};  // m_nGeneration, read without the lock
  std::int32_t m_nJobWorkers = 0;  // workers taking part in the current job
  std::int32_t m_nBusy = 0;        // threads still at the current job
  bool m_bQuit = false;
  const std::function<void(std::unique_ptr<Worker>&)>* m_pJob = nullptr;
};

}  // namespace nalto
