// Soak and teardown runs of the whole instrument object on the channels that
// need no hardware: file playback and the emulated instrument.
//
//   nalto_soak soak SECONDS CHANNEL DELAY_MS   CHANNEL: playback | emulator
//   nalto_soak destroy COUNT CHANNEL DELAY_MS  COUNT destructions mid-collection
//
// soak collects for SECONDS and checks that every raw scan number came
// exactly once (or, for the emulated instrument, that every missing one was
// counted as dropped), that the scans in flight never passed the bound, that
// every pool is back to its count once collection has stopped (give or take
// the objects the chain keeps between scans) and holds no more objects than
// the bound lets scans take, and that the
// resident memory stayed flat after the first tenth of the run; it prints
// those figures. destroy connects, starts, waits a random time up to 1.5 s
// and destroys the instrument object COUNT times and prints how long each
// destruction took (maximum, mean, median). Exit status 0 when every check
// held, 1 otherwise.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DataAllocators.h"
#include "DataCollector.h"
#include "DataFiles.h"
#include "DataManager.h"
#include <nalto/DataTypes.h>
#include "EmulatorBlocks.h"
#include <nalto/FileCollectInfo.h>
#include "FileDataCollector.h"
#include "FtirImpl.h"
#include <nalto/RawHwData.h>

using namespace nalto;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Which raw scan numbers came, in constant memory (a long soak must not
// measure its own bookkeeping): a window of counts that slides on once its
// oldest number is settled. A number that falls out of the window without
// having come is missing; a number behind the window that comes again is
// counted twice.
struct Seen {
  static constexpr std::int64_t kWindow = 1 << 16;
  std::mutex lock;
  std::deque<std::uint8_t> window;  // counts of base, base + 1, ...
  std::int64_t base = -1;
  std::int64_t first = -1, last = -1;
  long missing = 0, twice = 0;
  std::atomic<long> scans{0};

  void Add(std::int64_t n) {
    std::lock_guard<std::mutex> g(lock);
    if (base < 0) base = first = n;
    if (n < base) {
      ++twice;
      return;
    }
    last = std::max(last, n);
    while (n - base >= kWindow) Slide();
    while (static_cast<std::int64_t>(window.size()) <= n - base) window.push_back(0);
    if (window[n - base]++ > 0) ++twice;
  }
  void Slide() {
    if (!window.empty()) {
      missing += window.front() == 0;
      window.pop_front();
    }
    ++base;
  }
  // Settles everything up to the last number that came.
  void Finish() {
    std::lock_guard<std::mutex> g(lock);
    while (base >= 0 && base <= last) Slide();
  }
};
Seen* g_seen = nullptr;
std::atomic<long> g_delivered{0};  // raw blocks delivered, warm-up included

void OnData(std::uint32_t, std::intptr_t object) {
  auto* obj = reinterpret_cast<GenericData*>(object);
  if (obj->GetType() == DATATYPE_RAWHWDATA) ++g_delivered;
  if (g_seen && obj->GetType() == DATATYPE_RAWHWDATA) {
    const std::int32_t n = obj->GetScanNum();
    if (n >= 0) g_seen->Add(n);
    ++g_seen->scans;
  }
  obj->Release();
}

long RssKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Pools {
  Allocator* pool;
  const char* name;
  std::int32_t perScan = 1;  // objects one scan in flight may hold
};
std::vector<Pools> AllPools() {
  return {{&RawHwDataAllocator::Instance(), "RawHwData"}, {&ScanInfoAllocator::Instance(), "ScanInfo"},
          {&MetaValsAllocator::Instance(), "MetaVals"},   {&DataBlockAllocator::Instance(), "DataBlock"},
          {&IgramAllocator::Instance(), "Igram", 2},      {&VelCurveAllocator::Instance(), "VelCurve"},
          {&SBeamAllocator::Instance(), "SBeam"},         {&SpectrumAllocator::Instance(), "Spectrum"}};
}
std::int32_t InUse(Allocator* p) { return p->GetObjectCount() - p->GetFreeCount(); }

// Raw files of the playback series: the emulated instrument's two blocks.
class PlaybackSeries {
 public:
  explicit PlaybackSeries(std::int32_t delayMs) {
    m_dir = fs::temp_directory_path() / ("nalto-soak-" + std::to_string(::getpid()));
    fs::create_directories(m_dir);
    m_info = GetDefaultFileCollectInfo();
    std::snprintf(m_info.m_szDirectory, sizeof m_info.m_szDirectory, "%s", m_dir.c_str());
    std::snprintf(m_info.m_szBaseName, sizeof m_info.m_szBaseName, "scan");
    m_info.m_nFirstIndex = 0;
    m_info.m_nLastIndex = 1;
    m_info.m_nFormat = FCI_FORMAT_BINARY;
    m_info.m_nDelayMs = delayMs;
    for (int i = 0; i < 2; ++i) {
      const auto words = EmulatorBlocks::Block(i);
      RawHwData* raw = RawHwDataAllocator::Instance().Alloc(static_cast<std::int32_t>(words.size()));
      raw->SetChannelPositions(0, 1);
      raw->SetFromWords(words.data(), static_cast<std::uint32_t>(words.size()));
      char name[512];
      FileDataCollector::BuildFileName(m_info, i, name, sizeof name);
      SaveDataToName(raw, name, DATAFILE_BINARY);
      raw->Release();
    }
  }
  ~PlaybackSeries() {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  const FileCollectInfo* Info() const { return &m_info; }

 private:
  fs::path m_dir;
  FileCollectInfo m_info;
};

bool Connect(FtirImpl& k, bool playback, const PlaybackSeries* series) {
  if (playback) k.SetFileCollectInfo(series->Info());
  if (k.Connect(playback ? CommType_FilePlayback : CommType_Emulator, nullptr) != 0) return false;
  // Small coadds, so that the warm-up sees complete ones soon (playback
  // stamps its own count of 8 into every scan).
  k.SetIgramCoaddCount(4);
  MsgNotifyNode node{nullptr, 0, &OnData, 0x331};
  k.RegisterDataNotifications(node, 0xFFFF);
  k.ApplyNotificationChanges();
  k.StartNewCollect(DmCollect_Sample);
  return k.StartContinuousData() == 0;
}

// Waits until nothing is in flight and every pool's count in use has stayed
// the same for half a second (at most 30 s); the counts then.
std::vector<std::int32_t> Settle(nalto::ScanFlowGate& gate) {
  std::vector<std::int32_t> last;
  auto stableSince = Clock::now();
  const auto limit = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::vector<std::int32_t> now;
    for (const Pools& p : AllPools()) now.push_back(InUse(p.pool));
    if (now != last || gate.InFlight() != 0) {
      last = now;
      stableSince = Clock::now();
    } else if (Clock::now() - stableSince > std::chrono::milliseconds(500)) {
      return now;
    }
    if (Clock::now() > limit) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Soak(int seconds, bool playback, std::int32_t delayMs) {
  PlaybackSeries series(delayMs);
  Seen seen;
  bool ok = true;
  long rssStart = 0, rssMin = 0, rssMax = 0, rssEnd = 0;
  std::int32_t peak = 0, limit = 0, lost = 0;
  long scans = 0;
  {
    FtirImpl k;
    if (!Connect(k, playback, &series)) {
      std::fprintf(stderr, "soak: cannot connect\n");
      return 1;
    }
    nalto::ScanFlowGate& gate = k.GetDataManager()->GetScanFlow();
    limit = gate.Limit();
    // A first collection of two complete coadds brings the chain into its
    // steady state (the coadder holds its partial coadd between scans, the
    // data manager keeps the last sample's single beams); the pools' counts
    // in use after it are the counts every later stop must come back to.
    const long warmScans = 2L * std::max<std::int32_t>(8, k.GetIgramCoaddCount()) + 2;
    std::printf("warm-up: %ld scans (coadds of %d)\n", warmScans, k.GetIgramCoaddCount());
    const auto warmLimit = Clock::now() + std::chrono::seconds(120);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (g_delivered.load() < warmScans && Clock::now() < warmLimit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    k.StopContinuousData();
    const std::vector<std::int32_t> before = Settle(gate);
    g_seen = &seen;
    k.StartNewCollect(DmCollect_Sample);
    k.StartContinuousData();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    const auto warm = t0 + std::chrono::milliseconds(seconds * 100);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto now = Clock::now();
      const long rss = RssKb();
      if (now >= warm) {
        if (rssStart == 0) rssStart = rssMin = rssMax = rss;
        rssMin = std::min(rssMin, rss);
        rssMax = std::max(rssMax, rss);
        rssEnd = rss;
      }
      if (now >= end) break;
    }
    k.StopContinuousData();
    const std::vector<std::int32_t> after = Settle(gate);
    g_seen = nullptr;
    peak = gate.Peak();
    if (DataCollector* c = k.GetDataManager()->GetCollector(0)) lost = c->GetLossCount();
    // Back to the count, give or take what the chain keeps between scans by
    // design and which depends on where the stop fell: the coadder's partial
    // coadd, the data manager's latest reference beams and spectrum. And no
    // pool holds more objects than the bound lets scans take, plus those
    // (a scan in flight holds its interferogram and the state of the coadd
    // it was handed on with).
    constexpr std::int32_t kKept = 2;
    std::size_t i = 0;
    for (const Pools& p : AllPools()) {
      const std::int32_t objects = p.pool->GetObjectCount();
      std::printf("pool %-10s in use before %4d after %4d (objects %d)\n", p.name, before[i], after[i],
                  objects);
      if (after[i] > before[i] + kKept || objects > limit * p.perScan + 4 * kKept) ok = false;
      ++i;
    }
    if (gate.InFlight() != 0) {
      std::printf("scans still in flight: %d\n", gate.InFlight());
      ok = false;
    }
  }
  // Exactly once, from the first to the last delivered; a stop may cut the
  // objects of the very last scan short.
  seen.Finish();
  const long twice = seen.twice, missing = seen.missing;
  const std::int64_t first = seen.first, last = seen.last;
  scans = seen.scans.load();
  const double secs = seconds > 0 ? seconds : 1;
  std::printf("channel %s delay %d ms: %ld scans in %d s (%.1f/s), scan numbers %lld..%lld\n",
              playback ? "playback" : "emulator", delayMs, scans, seconds, scans / secs,
              static_cast<long long>(first), static_cast<long long>(last));
  std::printf("scan numbers: %ld missing, %ld twice, %d counted as dropped\n", missing, twice, lost);
  std::printf("scans in flight: peak %d, bound %d\n", peak, limit);
  std::printf("RSS after warm-up: start %ld kB, min %ld kB, max %ld kB, end %ld kB (growth %ld kB)\n",
              rssStart, rssMin, rssMax, rssEnd, rssEnd - rssStart);
  if (scans == 0 || twice != 0 || missing > lost || peak > limit) ok = false;
    // Flat: no more than 16 MB or a tenth over the level after warm-up. A
    // sanitizer's allocator keeps freed memory in quarantine, so there the
    // figures are printed but not judged.
#ifndef NALTO_SOAK_SANITIZED
  if (rssMax - rssStart > std::max(16L * 1024, rssStart / 10)) ok = false;
#endif
  std::printf("soak %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

int Destroy(int count, bool playback, std::int32_t delayMs) {
  PlaybackSeries series(delayMs);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> wait(0, 1500);
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto* k = new FtirImpl();
    if (!Connect(*k, playback, &series)) {
      std::fprintf(stderr, "destroy: cannot connect\n");
      delete k;
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait(rng)));
    const auto t0 = Clock::now();
    delete k;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf(
      "destroy mid-collection, channel %s delay %d ms, %d times: max %.1f ms, mean %.1f ms, median %.1f ms\n",
      playback ? "playback" : "emulator", delayMs, count, sorted.back(), sum / count,
      sorted[sorted.size() / 2]);
  const bool ok = sorted.back() < 1000.0;
  std::printf("destroy %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[1], "soak") != 0 && std::strcmp(argv[1], "destroy") != 0) ||
      (std::strcmp(argv[3], "playback") != 0 && std::strcmp(argv[3], "emulator") != 0)) {
    std::fprintf(stderr,
                 "usage: %s soak SECONDS playback|emulator DELAY_MS\n"
                 "       %s destroy COUNT playback|emulator DELAY_MS\n",
                 argv[0], argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[2]);
  const bool playback = std::strcmp(argv[3], "playback") == 0;
  const std::int32_t delay = std::atoi(argv[4]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return std::strcmp(argv[1], "soak") == 0 ? Soak(n, playback, delay) : Destroy(n, playback, delay);
}
