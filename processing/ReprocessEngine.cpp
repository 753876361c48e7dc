/*
 * Cuts recorded series of raw scan files into coadd groups and converts them to single beams on a
 * pool of threads. Series are added first; a Run then lists the groups, and the workers claim them
 * through a shared atomic counter, each reading its group's files through a context of its own
 * until the coadd completes. The single beams stay with the engine until the next Run that passes
 * its checks of settings and worker count, or until destruction. Nothing here guards the engine
 * against its callers, so calls to AddSeries, Run and the readers of the groups must not overlap.
 */
#include "ReprocessEngine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <functional>
#include <thread>

#include <unistd.h>

#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include <nalto/Spectrum.h>

#include "FileDataCollector.h"
#include "DataAllocators.h"
#include "ReprocessContext.h"
#include "ResolutionPoints.h"
#include "Tick.h"

namespace nalto {

namespace {

constexpr std::int32_t kMaxWorkers = 256;
// Bounds the search for a series' last file: from first index 1 it ends at 100000001 at the
// latest.
constexpr std::int32_t kMaxGapSearch = 100000000;
// How long an idle worker thread looks out for the next Run before it sleeps.
constexpr std::chrono::microseconds kWatchForNextRun{2000};

// One pooled object, given back at the end of the scope.
template <class T>
struct Pooled {
  T* p = nullptr;
  explicit Pooled(T* q) : p(q) {}
  ~Pooled() {
    if (p) p->Release();
  }
  // A copy would release the same object twice.
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
};

// AddSeries and Run both build their names here, so the file checked beforehand is the file loaded
// later.
std::string FileName(const FileCollectInfo& info, std::int32_t index) {
  char name[1100];
  FileDataCollector::BuildFileName(info, index, name, sizeof name);
  return name;
}

}  // namespace

struct ReprocessEngine::Worker {
  ReprocessContext context;
  Pooled<RawHwData> block{RawHwDataAllocator::Instance().Alloc(FileDataCollector::kBlockCapacity)};
  // Both parts are needed: a worker with a context but no raw block could not load a scan.
  bool Ok() const { return context.Ok() && block.p; }
};

ReprocessEngine::ReprocessEngine() = default;

ReprocessEngine::~ReprocessEngine() {
  ReleaseGroups();
  StopThreads();
  m_workers.clear();
}

// Must not be called while a job runs. The quit flag is set under the lock, so a thread cannot
// test it, miss the wake-up and then sleep on, which would leave the join waiting forever.
void ReprocessEngine::StopThreads() {
  {
    std::lock_guard<std::mutex> lock(m_poolLock);
    m_bQuit = true;
    // All ones differs from the generation a thread has seen, so threads still in their yielding
    // watch leave it at once instead of waiting out its time.
    m_nPosted.store(~std::uint64_t{0}, std::memory_order_release);
  }
  m_poolWake.notify_all();
  for (std::thread& t : m_threads) t.join();
  m_threads.clear();
}

// `seen` is the generation at the thread's making, handed over by the caller. Were it read here
// instead, a thread starting late could take the job just posted for an old one and Run would wait
// for it in vain.
void ReprocessEngine::ThreadMain(std::size_t index, std::uint64_t seen) {
  // The lock is held at the top of each pass, also after the `continue` below; it is let go only
  // for the watch, the wait and the job itself.
  std::unique_lock<std::mutex> lock(m_poolLock);
  for (;;) {
    // Runs often follow each other closely (the batches of a long series):
    // the thread looks out for the next one a while before it sleeps, so
    // that a Run need not wait for sleeping threads to wake up.
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kWatchForNextRun;
    // This look without the lock is only a hint. The wait below decides under the lock, so a job
    // posted just as the time runs out is still found.
    while (m_nPosted.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    lock.lock();
    m_poolWake.wait(lock, [&] { return m_bQuit || m_nGeneration != seen; });
    if (m_bQuit) return;
    seen = m_nGeneration;
    // With 3 workers in the job, threads 1 and 2 take part and thread 3 goes back to waiting. This
    // test must come before the job pointer is used: a thread outside the job is not counted in
    // m_nBusy, so Run may have finished and cleared the pointer by the time it wakes.
    if (static_cast<std::int32_t>(index) >= m_nJobWorkers) continue;
    const std::function<void(std::unique_ptr<Worker>&)>& job = *m_pJob;
    std::unique_ptr<Worker>& worker = m_workers[index];
    lock.unlock();
    job(worker);
    lock.lock();
    if (--m_nBusy == 0) m_poolDone.notify_one();
  }
}

// The caller must have given m_workers at least n slots, and they must not move while the job
// runs, since the threads hold references into the vector.
void ReprocessEngine::RunOnWorkers(std::int32_t n, const std::function<void(std::unique_ptr<Worker>&)>& job) {
  // No job runs here, so the generation stands still while threads are made.
  while (static_cast<std::int32_t>(m_threads.size()) + 1 < n) {
    try {
      // Thread numbers begin at 1 because slot 0 belongs to the calling thread.
      m_threads.emplace_back(&ReprocessEngine::ThreadMain, this, m_threads.size() + 1, m_nGeneration);
    } catch (const std::exception&) {
      break;  // fewer threads: the ones there and this one share the groups
    }
  }
  // Counts the threads that exist, not those wanted: for n = 4 with only 2 threads made, helpers
  // is 2 and 3 workers share the job.
  const std::int32_t helpers = std::min<std::int32_t>(n - 1, static_cast<std::int32_t>(m_threads.size()));
  {
    std::lock_guard<std::mutex> lock(m_poolLock);
    // Only borrowed: the job stays valid because this method does not return before the last
    // helper is done with it.
    m_pJob = &job;
    m_nJobWorkers = helpers + 1;
    m_nBusy = helpers;
    ++m_nGeneration;
    m_nPosted.store(m_nGeneration, std::memory_order_release);
  }
  if (helpers > 0) m_poolWake.notify_all();
  job(m_workers[0]);
  std::unique_lock<std::mutex> lock(m_poolLock);
  // With no helpers this passes at once. Taking the lock also makes what the helpers wrote visible
  // to the caller.
  m_poolDone.wait(lock, [&] { return m_nBusy == 0; });
  m_pJob = nullptr;
}

// Pointers to single beams taken from Groups() must not be used after this unless the caller holds
// a reference of its own.
void ReprocessEngine::ReleaseGroups() {
  for (Group& g : m_groups)
    if (g.sbeam) g.sbeam->Release();
  m_groups.clear();
}

std::int32_t ReprocessEngine::AddSeries(const FileCollectInfo& info) {
  Series s;
  s.info = info;
  s.first = info.m_nFirstIndex;
  if (s.first < 0) {
    m_error = "the first file index is negative";
    return kBadSeries;
  }
  s.last = info.m_nLastIndex;
  // A last index below the first asks for a search: with first 5 and files 5, 6, 7 and 9 present,
  // last becomes 7. The first file itself is not tested until the loop below.
  if (s.last < s.first) {
    s.last = s.first;
    while (s.last - s.first < kMaxGapSearch && ::access(FileName(info, s.last + 1).c_str(), F_OK) == 0)
      ++s.last;
  }
  for (std::int32_t i = s.first; i <= s.last; ++i) {
    const std::string name = FileName(info, i);
    if (::access(name.c_str(), R_OK) != 0) {
      m_error = "raw scan file " + name + " is missing or unreadable";
      return kBadSeries;
    }
  }
  std::string why;
  const std::string settings = RecordedSettings::FileName(info.m_szDirectory, info.m_szBaseName);
  // Only a negative result refuses the series; the entries read go into every scan's settings in
  // Run.
  if (RecordedSettings::Load(settings, &s.recorded, &why) < 0) {
    m_error = "settings file " + settings + ": " + why;
    return kBadSeries;
  }
  try {
    m_series.push_back(std::move(s));
  } catch (const std::bad_alloc&) {
    m_error = "out of memory";
    return kFailed;
  }
  return static_cast<std::int32_t>(m_series.size() - 1);
}

std::int32_t ReprocessEngine::FileCount(std::int32_t series) const {
  if (series < 0 || series >= SeriesCount()) return 0;
  const Series& s = m_series[static_cast<std::size_t>(series)];
  // Both ends count: files 3 to 7 are 5 files.
  return s.last - s.first + 1;
}

std::int32_t ReprocessEngine::CheckSettings(const Settings& s, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return kBadSettings;
  };
  const std::int32_t r = s.resolution;
  if (r != 0 && r != 1 && r != 2 && r != 4 && r != 8 && r != 16)
    return fail("resolution must be 1, 2, 4, 8 or 16 cm-1 (0: the recording's)");
  // Only the upper end is tested, as a negative value means that the recording's setting is kept.
  if (s.apodization > 7 || s.phaseApodization > 7) return fail("apodization must be 0 .. 7");
  if (s.phaseCorrection > 1) return fail("phase correction must be 1 (Mertz)");
  if (s.zeroFill > 2) return fail("zero filling must be 0, 1 or 2");
  if (s.offsetCorrection > 2) return fail("offset correction must be 0, 1 or 2");
  if (s.coadds < 1 || s.coadds > 10000) return fail("coadd count must be 1 .. 10000");
  return kOk;
}

std::vector<std::int32_t> ReprocessEngine::GroupsOf(std::int32_t series) const {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < m_groups.size(); ++i)
    if (m_groups[i].series == series) out.push_back(static_cast<std::int32_t>(i));
  return out;
}

std::int32_t ReprocessEngine::GroupTotal(std::int32_t series, std::int32_t coadds) const {
  if (series < 0 || series >= SeriesCount() || coadds < 1) return 0;
  // 10 files at 4 scans per coadd give 2 groups, and the last 2 files serve only as replacements
  // for scans that do not count. 3 files still give 1 group, which reads some of them again.
  return std::max(1, FileCount(series) / coadds);
}

std::int32_t ReprocessEngine::Run(const Settings& settings, std::int32_t workers, std::int32_t first,
                                  std::int32_t count) {
  // Bad settings or a bad worker count return before the earlier results are given back, so those
  // stay available.
  if (CheckSettings(settings, &m_error) != kOk) return kBadSettings;
  if (workers < 1 || workers > kMaxWorkers) {
    m_error = "worker count must be 1 .. " + std::to_string(kMaxWorkers);
    return kBadSettings;
  }
  ReleaseGroups();
  m_nScans = 0;
  m_runSeconds = 0.0;
  m_error.clear();
  if (first < 0 || count < 0) {
    m_error = "no such groups";
    return kBadSettings;
  }
  try {
    for (std::size_t s = 0; s < m_series.size(); ++s) {
      const std::int32_t groups = GroupTotal(static_cast<std::int32_t>(s), settings.coadds);
      // The sum is taken in 64 bits because kAllGroups is the largest 32-bit value and would
      // overflow with any first above 0.
      const std::int32_t end =
          static_cast<std::int32_t>(std::min<std::int64_t>(groups, std::int64_t{first} + count));
      for (std::int32_t g = first; g < end; ++g) {
        Group group;
        group.series = static_cast<std::int32_t>(s);
        // With first file 1 and 4 coadds, group 2 starts at file 9.
        group.firstFile = m_series[s].first + g * settings.coadds;
        m_groups.push_back(group);
      }
    }
  } catch (const std::bad_alloc&) {
    m_error = "out of memory";
    return kFailed;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> scans{0};
  std::atomic<bool> stop{false};
  std::mutex errorLock;
  std::int32_t firstError = kOk;
  // One past the last group, so the first report of any group is taken.
  std::size_t firstErrorGroup = m_groups.size();
  auto report = [&](std::size_t group, std::int32_t code, const std::string& why) {
    std::lock_guard<std::mutex> g(errorLock);
    // The earliest group's error is the one reported, whatever the timing.
    if (group < firstErrorGroup) {
      firstErrorGroup = group;
      firstError = code;
      m_error = why;
    }
    // Workers look at this flag before each scan, so groups in work end early with a null single
    // beam, while finished groups keep theirs.
    stop.store(true);
  };

  if (m_groups.empty()) return kOk;
  // More workers than groups would find nothing to claim: 8 workers on 2 groups become 2.
  const std::int32_t n = std::min<std::int32_t>(workers, static_cast<std::int32_t>(m_groups.size()));
  try {
    // The vector only grows, so contexts made for a larger Run are kept. It must be done before
    // the job is posted, as growing moves the slots.
    if (m_workers.size() < static_cast<std::size_t>(n)) m_workers.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    m_error = "out of memory";
    return kFailed;
  }

  std::atomic<std::uint64_t> wallNs{0}, cpuNs{0}, waitNs{0}, startNs{0};
  std::chrono::steady_clock::time_point runStart;
  std::atomic<std::int32_t> ready{0};
  const std::function<void(std::unique_ptr<Worker>&)> work = [&](std::unique_ptr<Worker>& slot) {
    // Each worker's context is made on its own thread at its first Run, all
    // at once, each in its thread's memory. A worker whose context cannot
    // be made leaves the groups to the others.
    if (!slot) {
      try {
        auto made = std::make_unique<Worker>();
        if (made->Ok()) slot = std::move(made);
      } catch (const std::bad_alloc&) {
      }
    }
    if (!slot) return;
    ready.fetch_add(1);
    Worker& worker = *slot;
    // The worker's time at work, its CPU time and its wait for a CPU.
    struct Account {
      std::atomic<std::uint64_t>& wall;
      std::atomic<std::uint64_t>& cpu;
      std::atomic<std::uint64_t>& wait;
      std::atomic<std::uint64_t>& late;
      std::chrono::steady_clock::time_point runStart;
      // Taken after a missing context has been made, so the making counts as start delay and not
      // as time at work.
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      std::uint64_t cpuStart = ThreadCpuNs();
      std::uint64_t waitStart = ThreadCpuWaitNs();
      ~Account() {
        wall.fetch_add(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                .count()));
        cpu.fetch_add(ThreadCpuNs() - cpuStart);
        wait.fetch_add(ThreadCpuWaitNs() - waitStart);
        late.fetch_add(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(start - runStart).count()));
      }
    } account{wallNs, cpuNs, waitNs, startNs, runStart};
    ReprocessContext& ctx = worker.context;
    Pooled<RawHwData>& block = worker.block;
    std::int32_t scanNum = 0;
    for (;;) {
      // Each index is handed out once, so a group has a single worker and its fields need no lock.
      const std::size_t gi = next.fetch_add(1);
      if (gi >= m_groups.size() || stop.load()) return;
      Group& group = m_groups[gi];
      const Series& series = m_series[static_cast<std::size_t>(group.series)];
      const std::int32_t files = series.last - series.first + 1;
      // A live collection goes on until its coadd completes; here a group
      // gives up once it has read the whole series, and the reject limit's
      // worth of scans, beyond its coadd count.
      const std::int64_t maxScans =
          static_cast<std::int64_t>(settings.coadds) + files + ReprocessContext::kRejectLimit;
      // The coadder serves one group after another; without this, scans left from an unfinished
      // coadd would enter the next group's.
      ctx.StartGroup();
      // The group's counts are kept here and stored once it ends: the
      // groups in work at a time lie side by side in memory.
      struct Tally {
        Group& group;
        std::int32_t read = 0, rejected = 0;
        // Runs on every way out of the group, so the counts are stored for failed and stopped
        // groups too.
        ~Tally() {
          group.scansRead = read;
          group.rejected = rejected;
        }
      } tally{group};
      std::int32_t index = group.firstFile;
      bool done = false;
      while (!done && !stop.load()) {
        if (tally.read >= maxScans) {
          report(gi, kNoCoadd,
                 "no complete coadd of " + std::to_string(settings.coadds) + " scans from file " +
                     FileName(series.info, group.firstFile) + " in " + std::to_string(tally.read) +
                     " scans (" + std::to_string(tally.rejected) + " rejected)");
          return;
        }
        const std::string name = FileName(series.info, index);
        block.p->SetChannelPositions(0, 1);
        block.p->SetScanNum(scanNum++);
        const std::int32_t load =
            FileDataCollector::LoadRawFile(block.p, name.c_str(), series.info.m_nFormat);
        if (load != 0) {
          report(gi, kBadSeries,
                 "raw scan file " + name +
                     (load == FileDataCollector::kCollectNoFile ? " cannot be opened"
                                                                : " is not a readable raw scan"));
          return;
        }
        // Fresh settings for each scan, because the conversions write into them and one scan's
        // results must not reach the next.
        Pooled<MetaVals> meta(MetaValsAllocator::Instance().Alloc(-1));
        if (!meta.p) {
          report(gi, kFailed, "out of memory");
          return;
        }
        // The settings a live collection's scan carries: the application's
        // (the chosen ones, each completed from the recording as the
        // instrument object reads it back before writing it), the collect
        // id, and what the player fills in.
        MetaVals& m = *meta.p;
        m.SetInt(MKEY_GEN_COADD_COUNT, settings.coadds);
        // Here 0 means keep the recording's value, whereas for the settings below 0 is a choice of
        // its own and only a negative value is left out.
        if (settings.resolution > 0) m.SetInt(MKEY_GEN_RES, settings.resolution);
        if (settings.apodization >= 0) m.SetInt(MKEY_SBEAM_APODIZATION, settings.apodization);
        if (settings.zeroFill >= 0) m.SetInt(MKEY_SBEAM_ZERO_FILL, settings.zeroFill);
        if (settings.offsetCorrection >= 0) m.SetInt(MKEY_SBEAM_OFFSET_CORRECTION, settings.offsetCorrection);
        if (settings.phaseCorrection >= 0) m.SetInt(MKEY_SBEAM_PHASE_TYPE, settings.phaseCorrection);
        if (settings.phaseApodization >= 0) m.SetInt(MKEY_SBEAM_PHASE_APODIZATION, settings.phaseApodization);
        m.SetInt(MKEY_GEN_COLLECT_ID, static_cast<std::int32_t>(gi) + 1);
        FileDataCollector::FillPlaybackSettings(m, series.recorded);

        SBeam* beam = nullptr;
        const ReprocessContext::Outcome out = ctx.AddScan(block.p, meta.p, &beam);
        ++tally.read;
        scans.fetch_add(1, std::memory_order_relaxed);
        if (out == ReprocessContext::kFailed) {
          report(gi, kFailed, "the conversion of " + name + " failed");
          return;
        }
        // Tested once per group, on its first scan, and only after AddScan, which fills in
        // settings during the conversion.
        if (tally.read == 1 && out != ReprocessContext::kNoIgram) {
          // The recording must reach as far right of the centerburst as the
          // resolution needs.
          std::int32_t res = 4, right = -1;
          m.GetInt(MKEY_GEN_RES, &res);
          if (m.GetStatusInt(MKEY_IGRAM_PTS_TO_RIGHT, &right) == 0 && right < CalcResPts(res)) {
            report(gi, kResolution,
                   "resolution " + std::to_string(res) + " cm-1 needs " + std::to_string(CalcResPts(res)) +
                       " interferogram points right of the centerburst, but the recording has " +
                       std::to_string(right));
            return;
          }
        }
        if (out == ReprocessContext::kRejected) ++tally.rejected;
        if (out == ReprocessContext::kComplete) {
          // The reference AddScan hands out passes to the group, and ReleaseGroups gives it back.
          group.sbeam = beam;
          done = true;
        }
        // After the last file the series begins again: in files 1 to 10, a group starting at 9
        // with 4 coadds reads 9, 10, 1 and 2.
        index = index >= series.last ? series.first : index + 1;
      }
    }
  };

  runStart = std::chrono::steady_clock::now();
  RunOnWorkers(n, work);
  m_runSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
  // Without a single usable worker no group was touched and no error was reported, so the failure
  // has to be told here.
  if (ready.load() == 0) {
    m_error = "a processing context could not be set up (out of memory)";
    return kFailed;
  }
  m_nScans = scans.load();
  // A sum over the workers: 4 workers busy for 2 seconds each give 8.
  m_workerSeconds = 1e-9 * static_cast<double>(wallNs.load());
  m_workerCpuSeconds = 1e-9 * static_cast<double>(cpuNs.load());
  m_workerWaitSeconds = 1e-9 * static_cast<double>(waitNs.load());
  m_workerStartSeconds = 1e-9 * static_cast<double>(startNs.load());
  return firstError;
}

Spectrum* ReprocessEngine::MakeSpectrum(SBeam* background, SBeam* sample, std::int32_t type) {
  if (!background || !sample) return nullptr;
  // Made at the first call and kept, apart from the workers' contexts. If the allocation fails the
  // call gives null, and the next call tries again.
  if (!m_pSpectrumContext) m_pSpectrumContext.reset(new (std::nothrow) ReprocessContext);
  return m_pSpectrumContext ? m_pSpectrumContext->MakeSpectrum(background, sample, type) : nullptr;
}

}  // namespace nalto
