/*
 * Runs a scan's conversions directly on the calling thread, with no queues or filter threads
 * between them, and times each stage. BenchEmulatorScans supplies the input blocks, and the
 * BenchHostWork constructor makes the background that each later spectrum is divided against. Scan
 * then chains the creators: the interferogram feeds both single beams and the coadd, and the
 * single beam feeds the spectrum. BenchConversionsOnCpu repeats Scan on a pinned thread and
 * reduces the totals to a median.
 */
#include "BenchHostWork.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <thread>
#include <vector>

#include "BenchScans.h"
#include "BenchStats.h"
#include <nalto/DataTypes.h>
#include <nalto/GenericData.h>
#include <nalto/Igram.h>
#include <nalto/RawEncoder.h>
#include <nalto/RawIgram.h>
#include <nalto/RawLaser.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include <nalto/Spectrum.h>
#include <nalto/VelCurve.h>

namespace nalto {

BenchEmulatorScans::BenchEmulatorScans() {
  for (std::int32_t b = 0; b < 2; ++b) {
    raw[b] = BenchScans::NewRawBlock(b, b);
    meta[b] = BenchScans::NewScanMeta(BenchScans::EmulatorSettings(), 1, 1);
  }
}

BenchEmulatorScans::~BenchEmulatorScans() {
  for (std::int32_t b = 0; b < 2; ++b) {
    if (raw[b]) raw[b]->Release();
    if (meta[b]) meta[b]->Release();
  }
}

// A failed interferogram leaves m_background null, which is what Ok() tests, so check Ok() before
// calling Scan.
BenchHostWork::BenchHostWork(RawHwData* raw, MetaVals* meta) {
  std::int32_t status = 0;
  m_bkIgram = igramCreator.CreateIgram(raw, meta, &status);
  if (m_bkIgram) m_background = sbeamCreator.CreateSBeam(m_bkIgram, meta);
}

BenchHostWork::~BenchHostWork() {
  if (m_background) m_background->Release();
  if (m_bkIgram) m_bkIgram->Release();
}

std::int32_t BenchHostWork::Scan(RawHwData* raw, MetaVals* meta, std::int32_t scanNum, Times* t) {
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  const auto t0 = Clock::now();
  GenericData* ri = rawIgram.CreateRawIgram(raw);
  GenericData* rl = rawLaser.CreateRawLaser(raw);
  GenericData* re = rawEncoder.CreateRawEncoder(raw);
  const auto t1 = Clock::now();
  std::int32_t st = 0;
  Igram* ig = igramCreator.CreateIgram(raw, meta, &st);
  VelCurve* vc = igramCreator.MakeVelCurve(igramCreator.GetDirection() ? 1 : 2);
  const auto t2 = Clock::now();
  // Later stages are skipped when their input is null, so a failed interferogram counts at least
  // five results: itself, both beams, the spectrum and the coadd.
  SBeam* sb = ig ? sbeamCreator.CreateSBeam(ig, meta) : nullptr;
  const auto t3 = Clock::now();
  SBeam* mini = ig ? miniCreator.CreateSBeam(ig, meta) : nullptr;
  const auto t4 = Clock::now();
  Spectrum* sp = sb ? spectrumCreator.CreateSpectrum(m_background, sb, SPECTRUM_TYPE_ABSORBANCE) : nullptr;
  const auto t5 = Clock::now();
  Igram* coadd = nullptr;
  if (ig) {
    ig->SetScanNum(scanNum);
    const std::int32_t cs = coadder.Coadd(ig, meta, &coadd);
    if (coadd) {
      if (cs == FILTER_STATUS_REJECTED)
        coadd->CountReject();
      else
        coadd->CountSource();
    }
  }
  // Releasing is timed as a stage of its own, since giving the objects back is part of a scan's
  // cost.
  const auto t6 = Clock::now();
  std::int32_t missing = 0;
  GenericData* made[] = {ri, rl, re, ig, vc, sb, mini, sp, coadd};
  for (GenericData* g : made) {
    if (g)
      g->Release();
    else
      ++missing;
  }
  const auto t7 = Clock::now();
  *t = {since(t0, t1), since(t1, t2), since(t2, t3), since(t3, t4),
        since(t4, t5), since(t5, t6), since(t6, t7)};
  return missing;
}

// With warm 2 and scans 3, n runs from 0 to 4 and the times of 2, 3 and 4 are kept. An early
// return in the worker leaves result at 0.0.
double BenchConversionsOnCpu(int cpu, std::int32_t scans, std::int32_t warm) {
  double result = 0.0;
  // A separate thread keeps the processor binding off the caller; join() completes before result
  // is read.
  std::thread worker([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (cpu < 0 || pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return;
    BenchEmulatorScans emulator;
    if (!emulator.Ok()) return;
    BenchHostWork work(emulator.raw[0], emulator.meta[0]);
    if (!work.Ok()) return;
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(scans));
    for (std::int32_t n = 0; n < warm + scans; ++n) {
      BenchHostWork::Times t;
      if (work.Scan(emulator.raw[n & 1], emulator.meta[n & 1], n, &t) != 0) return;
      if (n >= warm) us.push_back(1e6 * t.Total());
    }
    result = ComputePercentiles(us).median;
  });
  worker.join();
  return result;
}

}  // namespace nalto
