// nalto: the command-line face of the SDK. It drives the instrument object
// through the public API only.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <map>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "AtomicFile.h"
#include "CollectSession.h"
#include "InfoReport.h"
#include <nalto/CpuFeatures.h>
#include "JcampWriter.h"
#include "PeakFinder.h"
#include "PolystyreneBands.h"
#include "ProgressBar.h"
#include "SpectrumCsv.h"
#include "SpectrumPlot.h"
#include "StopSignal.h"
#include "ToolCommandLine.h"
#include <nalto/mKeplo.h>
#include <nalto/Reprocessor.h>
#include <nalto/SBeam.h>
#include <nalto/Spectrum.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Exit codes (also in the README).
constexpr int kExitUsage = 1;     // the command line was refused
constexpr int kExitOutDir = 2;    // the output directory cannot be made
constexpr int kExitConnect = 3;   // no instrument, or a playback series that cannot be read
constexpr int kExitWrite = 4;     // a result file cannot be written
constexpr int kExitCollect = 5;   // the collection gave no result
constexpr int kExitSpectrum = 6;  // the spectrum cannot be computed
constexpr int kExitInterrupted = StopSignal::kExitCode;

int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "nalto: error: %s\n", message.c_str());
  return code;
}

// Said once, however many threads find the stop request.
int Interrupted() {
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    std::fprintf(
        stderr, "\nnalto: interrupted; the collection was stopped and no result file is left half written\n");
  return kExitInterrupted;
}

// Connects and checks that the instrument can give the wanted resolution;
// 0 or the exit code (with the message printed).
int Open(CollectSession& session, const ChannelArgs& ch, std::string what, bool record = false) {
  std::string err;
  CollectSession::Options opt = ch.Options();
  opt.record = record;
  opt.interrupted = [] { return StopSignal::Requested(); };
  if (session.Connect(opt, &err) != 0) return Fail(err, kExitConnect);
  if (what.empty()) return 0;
  CollectSession::Capability cap;
  const int r = session.Probe(&cap, &err);
  if (r == CollectSession::kInterrupted) return Interrupted();
  if (r != 0) return Fail(err, kExitConnect);
  if (!CollectSession::ResolutionFits(cap.resolution, cap.pointsToRight)) {
    std::string fits;
    for (int res : {1, 2, 4, 8, 16})
      if (CollectSession::ResolutionFits(res, cap.pointsToRight))
        fits += (fits.empty() ? "" : ", ") + std::to_string(res);
    return Fail("resolution " + std::to_string(cap.resolution) + " cm-1 needs " +
                    std::to_string(mKeplo::CalcResPts(cap.resolution)) +
                    " interferogram points right of the centerburst, but the " + what + " delivers " +
                    std::to_string(cap.pointsToRight) + "; it can give " + (fits.empty() ? "none" : fits) +
                    " cm-1",
                kExitUsage);
  }
  return 0;
}

void PrintPeakTable(const std::vector<PeakFinder::Peak>& peaks, bool polystyrene) {
  std::vector<PeakFinder::Peak> sorted = peaks;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.x > b.x; });
  std::printf("\nPeak table (strongest bands, by wavenumber)\n");
  std::printf("  %12s  %10s  %10s%s\n", "cm-1", "height", "prominence", polystyrene ? "  reference" : "");
  bool anySaturated = false;
  for (const auto& p : sorted) {
    std::string ref;
    if (polystyrene) {
      for (double b : kPolystyreneBands)
        if (std::fabs(b - p.x) < 4.0) {
          char buf[48];
          std::snprintf(buf, sizeof buf, "  %.1f (%+.1f)", b, p.x - b);
          ref = buf;
        }
    }
    if (p.saturated) {
      // No light left in the sample beam: the value is not the band's.
      std::printf("  %12.1f  %10s  %10s%s\n", p.x, "saturated", "-", ref.c_str());
      anySaturated = true;
    } else {
      std::printf("  %12.1f  %10.4f  %10.4f%s\n", p.x, p.height, p.prominence, ref.c_str());
    }
  }
  if (anySaturated)
    std::printf(
        "(saturated: the sample single beam reaches zero there, so the band's height cannot be measured)\n");
}

// One collection's results, as the files of a collection are made from.
struct Collection {
  SpectrumData background, sample, spectrum;
  GenericData* backgroundObj = nullptr;  // for the native formats; may be null
  GenericData* sampleObj = nullptr;
  GenericData* spectrumObj = nullptr;
  bool absorbance = true;
  std::string spectrumTitle;
  int coadded = 0;
  std::vector<PeakFinder::Peak> peaks;  // found by WriteCollection
};

using NativeSaver = std::function<int(GenericData*, const char*, int)>;

int SaveNative(const NativeSaver& save, GenericData* obj, const fs::path& base,
               const std::vector<std::string>& formats) {
  for (const auto& f : formats) {
    int code = f == "binary" ? 1 : f == "text" ? 2 : 3;
    const char* ext = code == 1 ? ".bin" : code == 2 ? ".txt" : ".grams.txt";
    fs::path p = base;
    p += ext;
    AtomicFile file(p.string());
    if (file.Ok() && save(obj, file.TempPath().c_str(), code) != 0) file.Fail(EIO);
    if (file.Commit() != 0) return Fail(file.Error(), kExitWrite);
  }
  return 0;
}

// Fraction of the background's largest value above which it counts as
// carrying energy; outside that range a ratio against it is noise.
constexpr double kEnergyFraction = 0.05;
constexpr double kMinEnergyX = 200.0;

// Writes a collection's files into `out` (the single beams and the
// spectrum as JCAMP-DX and CSV, the native formats asked for, the picture
// `pic`) and prints its summary when `report`; 0 or the tool's exit code.
int WriteCollection(const fs::path& out, const fs::path& pic, const CollectArgs& a, Collection& c,
                    const NativeSaver& save, bool report) {
  SpectrumData &background = c.background, &sample = c.sample, &spectrum = c.spectrum;
  const bool absorbance = c.absorbance;
  std::string err;
  background.title = "Background single beam";
  sample.title = "Sample single beam";
  spectrum.title = c.spectrumTitle;

  // The useful range: where the background carries energy.
  double lo = 0, hi = 0;
  // Below a few hundred cm-1 a single beam holds only the transform's
  // leakage of the interferogram's offset, never the source's energy.
  const bool haveRange = background.EnergyRange(kMinEnergyX, 1e9, kEnergyFraction, &lo, &hi);
  JcampWriter::Info info;
  info.owner = a.owner;
  char rangeText[200] = "";
  if (haveRange && !a.fullRange) {
    std::snprintf(rangeText, sizeof rangeText,
                  "%.1f to %.1f cm-1, where the background single beam exceeds %g %% of its peak", hi, lo,
                  100.0 * kEnergyFraction);
    info.range = rangeText;
  }
  auto shown = [&](const SpectrumData& d) { return info.range.empty() ? d : d.Cut(lo, hi); };
  const SpectrumData bgOut = shown(background), smOut = shown(sample), spOut = shown(spectrum);

  struct Item {
    const SpectrumData* data;
    const char* name;
    GenericData* obj;
  };
  Item items[] = {{&bgOut, "background", c.backgroundObj},
                  {&smOut, "sample", c.sampleObj},
                  {&spOut, absorbance ? "absorbance" : "transmittance", c.spectrumObj}};
  for (const Item& it : items) {
    if (StopSignal::Requested()) return Interrupted();
    fs::path base = out / it.name;
    if (JcampWriter::WriteFile(base.string() + ".jdx", *it.data, info, &err) != 0)
      return Fail(err, kExitWrite);
    if (SpectrumCsv::WriteFile(base.string() + ".csv", *it.data, &err) != 0) return Fail(err, kExitWrite);
    if (it.obj && !a.native.empty()) {
      int r = SaveNative(save, it.obj, base, a.native);
      if (r != 0) return r;
    }
  }
  // Bands are looked for only where the background carries energy, a
  // little inside its edges.
  const double fLo = haveRange ? lo + 20.0 : 400.0, fHi = haveRange ? hi - 20.0 : 4000.0;
  auto peaks = PeakFinder::Find(spectrum, fLo, fHi, 0.008, true, 24);
  PeakFinder::MarkSaturated(peaks, sample, std::max(spectrum.resolution, 2.0 * std::fabs(spectrum.DeltaX())));
  if (StopSignal::Requested()) return Interrupted();
  std::vector<SpectrumPlot::Series> beams = {{&bgOut, "background"}, {&smOut, "sample"}};
  if (SpectrumPlot::Draw(pic.string(), spectrum.title + " against the empty beam", beams, &spOut, peaks,
                         &err) != 0)
    return Fail(err, kExitWrite);
  c.peaks = peaks;
  if (!report) return 0;
  std::printf(
      "Single beams and spectrum: %zu points from %.1f to %.1f cm-1%s, resolution %g cm-1, %d scans "
      "coadded\n",
      spOut.y.size(), std::max(spOut.firstX, spOut.lastX), std::min(spOut.firstX, spOut.lastX),
      info.range.empty() ? " (full range)" : " (where the background has energy)", spectrum.resolution,
      c.coadded);
  std::printf("Wrote %s/{background,sample,%s}.{jdx,csv} and %s\n", out.c_str(), items[2].name, pic.c_str());
  return 0;
}
int RunCollect(ChannelArgs& ch, const CollectArgs& a) {
  // Everything that can be checked without the instrument is checked first.
  if (std::string why = ch.Check(); !why.empty()) return Fail(why, kExitConnect);
  std::error_code ec;
  fs::create_directories(a.outDir, ec);
  if (ec) return Fail("cannot create the output directory " + a.outDir + ": " + ec.message(), kExitOutDir);
  const fs::path out(a.outDir);
  const fs::path pic = a.picture.empty() ? out / "spectrum.png" : fs::path(a.picture);
  {
    // The picture's directory must take a file before the collection runs.
    AtomicFile probe(pic.string());
    if (!probe.Ok()) return Fail(probe.Error(), kExitWrite);
  }

  CollectSession session;
  if (int r = Open(session, ch, ch.playbackDir.empty() ? "emulated instrument" : "playback series")) return r;
  mKeplo& k = session.Instrument();
  const CollectSession::Options opt = ch.Options();
  std::string err;

  SpectrumData background, sample, spectrum;
  // One collect under its own progress bar; 0, or the tool's exit code.
  auto collect = [&](const std::string& label, int mode, bool withSpectrum, SpectrumData* beam,
                     SpectrumData* spec) {
    ProgressBar bar(label);
    auto show = [&](const CollectSession::Progress& p) {
      if (!a.quiet)
        bar.Update(p.scansInCoadd, p.coaddCount, p.scans, p.rejects, p.lastReject,
                   p.linkLost       ? "lost"
                   : p.linkRegained ? "regained"
                                    : "");
    };
    const int r = session.Collect(mode, withSpectrum, beam, spec, show, &err);
    if (r == CollectSession::kInterrupted) return Interrupted();
    if (r != 0) return Fail(label + ": " + err, kExitCollect);
    return 0;
  };
  // A played series starts at its first file for each collect, so that
  // what is written does not hang on how many scans the probe took.
  if (!ch.playbackDir.empty() && session.SwitchPlayback(ch.Series(ch.Bases().front()), &err) != 0)
    return Fail(err, kExitConnect);
  // Background: the empty beam.
  k.SetEmulatedSample(EDC_SAMPLE_NONE);
  if (int r = collect("background", DmCollect_Background, false, &background, nullptr)) return r;
  // A real instrument has no shuttle the tool can drive: the user puts the
  // sample in, when there is a user at a terminal to ask.
  if (opt.RealInstrument() && isatty(0)) {
    std::fprintf(stderr, "Put the sample in the beam, then press Enter... ");
    std::fflush(stderr);
    std::string answer;
    std::getline(std::cin, answer);
  }
  // Sample: what was asked for in the beam, ratioed against the background
  // (played back: the recorded sample series).
  if (!ch.playbackDir.empty() &&
      session.SwitchPlayback(ch.Series(ch.PairedSeries() ? "sample" : ch.Bases().front()), &err) != 0)
    return Fail(err, kExitConnect);
  k.SetEmulatedSample(opt.sample);
  const bool absorbance = a.yMode == "absorbance";
  if (int r = collect("sample", DmCollect_SampleWithReference, absorbance, &sample, &spectrum)) return r;
  const int coadded = session.LastCoaddScans();
  session.Stop();
  // The spectrum is the written sample against the written background:
  // the chain's own spectrum of the sample coadd is ratioed against the
  // background coadd completed last, which after a continuous background
  // collect is a later one than the first complete coadd kept here.
  if (session.ComputeSpectrum(absorbance ? 1 : 2, &spectrum, &err) != 0) return Fail(err, kExitSpectrum);
  Collection c;
  c.background = background;
  c.sample = sample;
  c.spectrum = spectrum;
  c.backgroundObj = session.LastBackground();
  c.sampleObj = session.LastSample();
  c.spectrumObj = session.LastSpectrum();
  c.absorbance = absorbance;
  c.spectrumTitle =
      ch.sample == "polystyrene" && ch.playbackDir.empty() ? "Polystyrene film" : "Sample spectrum";
  c.coadded = coadded;
  auto save = [&k](GenericData* obj, const char* name, int code) {
    return k.SaveDataToName(obj, name, code);
  };
  const int w = WriteCollection(out, pic, a, c, save, true);
  if (w != 0) return w;
  PrintPeakTable(c.peaks, ch.sample == "polystyrene");
  return 0;
}

// Records raw scans as two numbered series the player reads: the empty beam
// as DIR/background0000_Raw.bin ... and the sample as DIR/sample0000_Raw.bin
// ..., each with the settings its scans were measured with in
// DIR/backgroundsettings.txt and DIR/samplesettings.txt.
int RunRecord(ChannelArgs& ch, const RecordArgs& a) {
  if (std::string why = ch.Check(); !why.empty()) return Fail(why, kExitConnect);
  std::error_code ec;
  fs::create_directories(a.outDir, ec);
  if (ec) return Fail("cannot create the output directory " + a.outDir + ": " + ec.message(), kExitOutDir);
  CollectSession session;
  if (int r = Open(session, ch, ch.playbackDir.empty() ? "emulated instrument" : "playback series", true))
    return r;
  mKeplo& k = session.Instrument();
  const fs::path out(a.outDir);
  std::string err;
  struct Series {
    const char* base;
    int mode;
    int sample;
  };
  const Series series[] = {{"background", DmCollect_Background, EDC_SAMPLE_NONE},
                           {"sample", DmCollect_Sample, ch.Options().sample}};
  for (const Series& s : series) {
    if (ch.PairedSeries() && std::string(s.base) == "sample" &&
        session.SwitchPlayback(ch.Series("sample"), &err) != 0)
      return Fail(err, kExitConnect);
    k.SetEmulatedSample(s.sample);
    std::string writeError;
    auto save = [&](int index, RawHwData* raw) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%04d_Raw.bin", s.base, index);
      AtomicFile file((out / name).string());
      if (file.Ok() && k.SaveDataToName(raw, file.TempPath().c_str(), 1) != 0) file.Fail(EIO);
      if (file.Commit() != 0) {
        writeError = file.Error();
        return kExitWrite;
      }
      std::fprintf(stderr, "\r%-11s %d/%d scans recorded", s.base, index + 1, a.count);
      return 0;
    };
    std::vector<CollectSession::Setting> settings;
    const int r = session.Record(s.mode, a.count, save, &settings, &err);
    std::fprintf(stderr, "\n");
    if (r == CollectSession::kInterrupted) return Interrupted();
    if (r == kExitWrite) return Fail(writeError, kExitWrite);
    if (r != 0) return Fail(std::string(s.base) + ": " + err, kExitCollect);
    // The settings file the player reads beside the series.
    std::string text = "# Settings the scans of this series were measured with (NAME=VALUE).\n";
    for (const auto& st : settings) {
      char id[8], line[160];
      std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(st.key & 0xFFFF));
      const char* named = KeyTable::NameOf(st.key);
      const int type = KeyValType(st.key);
      if (type == KVT_INT)
        std::snprintf(line, sizeof line, "%s=%d\n", named ? named : id, static_cast<int>(st.value));
      else if (type == KVT_FLOAT)
        std::snprintf(line, sizeof line, "%s=%.9g\n", named ? named : id, st.value);
      else
        std::snprintf(line, sizeof line, "%s=%.17g\n", named ? named : id, st.value);
      text += line;
    }
    AtomicFile file((out / (std::string(s.base) + "settings.txt")).string());
    if (file.Ok()) {
      std::ofstream f(file.TempPath(), std::ios::binary | std::ios::trunc);
      f << text;
      f.close();
      if (!f) file.Fail(errno);
    }
    if (file.Commit() != 0) return Fail(file.Error(), kExitWrite);
  }
  session.Stop();
  std::printf(
      "Recorded %d background and %d sample scans in %s (play them back with: nalto collect --playback %s)\n",
      a.count, a.count, out.c_str(), out.c_str());
  return 0;
}

// Codes of RunInOrderOnThreads for the jobs never started.
constexpr int kNotWritten = -1;

// Runs job(0) .. job(count - 1), each once, on up to `threads` threads
// (this one among them), started in rising order; codes[i] receives job i's
// result (0: done). Every job before the first that fails is run; of those
// after it, none is started once the failure is known, and those keep
// kNotWritten (one already started finishes).
void RunInOrderOnThreads(int count, int threads, std::vector<int>& codes,
                         const std::function<int(int)>& job) {
  std::atomic<int> next{0};
  std::atomic<int> firstFailed{count};
  const auto work = [&] {
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= firstFailed.load()) return;
      const int code = job(i);
      codes[static_cast<std::size_t>(i)] = code;
      if (code == 0) continue;
      int seen = firstFailed.load();
      while (i < seen && !firstFailed.compare_exchange_weak(seen, i)) {
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < std::min(threads, count); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones there share the jobs
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

// Processes recorded series again with the chosen settings: the background
// and sample series (or the one series named) are cut into coadd groups,
// processed on worker threads, and each group pair is written as the
// collect command writes a collection, into OUT/0000, OUT/0001 ... Group k
// is what `nalto collect --playback DIR --first F` gives with F the
// group's first file.
int RunReprocess(ChannelArgs& ch, const CollectArgs& a, const ReprocessArgs& rp) {
  if (std::string why = ch.Check(); !why.empty()) return Fail(why, kExitConnect);
  Reprocessor::Settings s;
  s.Res = ch.resolution;
  s.Apod = ch.apodization;
  s.PhaseApod = ch.phaseApodization;
  s.PhaseType = ch.phaseCorrection;
  s.ZeroFill = ch.zeroFill;
  s.OffsetCorr = ch.offsetCorrection;
  s.Coadds = ch.coadds;
  Reprocessor rep;
  if (rep.CheckSettings(s) != Reprocessor::kOk) return Fail("settings out of range", kExitUsage);
  const std::vector<std::string> bases = ch.Bases();
  for (const std::string& base : bases) {
    if (rep.AddSeries(ch.Series(base)) < 0)
      return Fail(std::string("series ") + base + ": " + rep.GetLastError(), kExitConnect);
  }
  std::error_code ec;
  fs::create_directories(a.outDir, ec);
  if (ec) return Fail("cannot create the output directory " + a.outDir + ": " + ec.message(), kExitOutDir);

  const int workers = rp.workers > 0 ? rp.workers : std::max(1u, std::thread::hardware_concurrency());
  // One series: its groups are the background and sample of each other
  // (each group its own background), as a collection of one series plays
  // it for both.
  const int bgSeries = 0, smSeries = bases.size() > 1 ? 1 : 0;
  const int groups = std::min(rep.GetGroupTotal(bgSeries, ch.coadds), rep.GetGroupTotal(smSeries, ch.coadds));
  const bool absorbance = a.yMode == "absorbance";
  const fs::path out(a.outDir);
  auto save = [](GenericData* obj, const char* name, int code) {
    return Reprocessor::SaveDataToName(obj, name, code);
  };
  long long scans = 0;
  double seconds = 0.0;
  // The groups are processed and written in batches, so that a long series
  // never holds all its results at once. A batch gives each worker 16
  // groups or more: its last groups finish one by one, and the fewer groups
  // a worker has, the longer the others wait for them.
  const int batchGroups = std::max(64, 16 * workers);
  for (int batch = 0; batch < groups; batch += batchGroups) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::int32_t r = rep.RunGroups(s, workers, batch, batchGroups);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r == Reprocessor::kResolution || r == Reprocessor::kBadSettings)
      return Fail(rep.GetLastError(), kExitUsage);
    if (r == Reprocessor::kBadSeries) return Fail(rep.GetLastError(), kExitConnect);
    if (r != Reprocessor::kOk) return Fail(rep.GetLastError(), kExitCollect);
    scans += static_cast<long long>(rep.GetScansProcessed());
    const int done = std::min(rep.GetGroupCount(bgSeries), rep.GetGroupCount(smSeries));
    // The batch's spectra first, here; then its collections are written on
    // as many threads as there are workers (drawing and compressing the
    // picture is most of a collection's time), each collection by one
    // thread. The report lines follow in group order, up to the first
    // collection that failed or was interrupted; its code is the run's.
    std::vector<Collection> cs(static_cast<std::size_t>(done));
    std::vector<int> codes(static_cast<std::size_t>(done), kNotWritten);
    std::vector<fs::path> dirs(static_cast<std::size_t>(done));
    struct Release {
      std::vector<Spectrum*> list;
      ~Release() {
        for (Spectrum* sp : list)
          if (sp) sp->Release();
      }
    } spectra{std::vector<Spectrum*>(static_cast<std::size_t>(done), nullptr)};
    int prepared = done;  // the collections ready to be written: those before a failed spectrum
    for (int i = 0; i < done; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const int g = batch + i;
      SBeam* bg = rep.GetSingleBeam(bgSeries, i);
      SBeam* sm = rep.GetSingleBeam(smSeries, i);
      Spectrum* sp = rep.ComputeSpectrum(bg, sm, absorbance ? 1 : 2);
      if (!sp) {
        codes[k] = Fail("group " + std::to_string(g) + ": the spectrum cannot be computed", kExitSpectrum);
        prepared = i;
        break;
      }
      spectra.list[k] = sp;
      Collection& c = cs[k];
      c.backgroundObj = bg;
      c.sampleObj = sm;
      c.spectrumObj = sp;
      CollectSession::ToSpectrumData(bg, &c.background);
      CollectSession::ToSpectrumData(sm, &c.sample);
      CollectSession::ToSpectrumData(sp, &c.spectrum);
      c.absorbance = absorbance;
      c.spectrumTitle = "Sample spectrum";
      c.coadded = ch.coadds;
      char name[16];
      std::snprintf(name, sizeof name, "%04d", g);
      dirs[k] = out / name;
    }
    RunInOrderOnThreads(prepared, workers, codes, [&](int i) {
      if (StopSignal::Requested()) return Interrupted();
      const auto k = static_cast<std::size_t>(i);
      // Made only when its collection is written: a run that stops leaves
      // no empty directory behind.
      std::error_code made;
      fs::create_directories(dirs[k], made);
      if (made)
        return Fail("cannot create the output directory " + dirs[k].string() + ": " + made.message(),
                    kExitOutDir);
      try {
        return WriteCollection(dirs[k], dirs[k] / "spectrum.png", a, cs[k], save, false);
      } catch (const std::exception& e) {
        return Fail(dirs[k].string() + ": " + e.what(), kExitWrite);
      }
    });
    int written = 0;  // the collections written before the first that is not
    while (written < done && codes[static_cast<std::size_t>(written)] == 0) ++written;
    for (int i = 0; i < written; ++i) {
      if (!a.quiet)
        std::printf(
            "%s: background from file %d (%d read, %d rejected), sample from file %d (%d read, %d "
            "rejected)\n",
            dirs[static_cast<std::size_t>(i)].c_str(), rep.GetGroupFirstFile(bgSeries, i),
            rep.GetGroupScansRead(bgSeries, i), rep.GetGroupRejects(bgSeries, i),
            rep.GetGroupFirstFile(smSeries, i), rep.GetGroupScansRead(smSeries, i),
            rep.GetGroupRejects(smSeries, i));
    }
    // A collection is left unwritten only after one failed or was
    // interrupted: the code of the first of those.
    for (const int code : codes)
      if (code != 0 && code != kNotWritten) return code;
  }
  std::printf("Processed %lld scans in %.3f s on %d workers (%.0f scans/s; writing the files not counted)\n",
              scans, seconds, workers, seconds > 0 ? scans / seconds : 0.0);
  std::printf("Wrote %d collections of %d scans each into %s\n", groups, ch.coadds, out.c_str());
  return 0;
}

int RunInfo(ChannelArgs& ch) {
  if (std::string why = ch.Check(); !why.empty()) return Fail(why, kExitConnect);
  CollectSession session;
  if (int r = Open(session, ch, "")) return r;
  mKeplo& k = session.Instrument();
  std::uint32_t v = k.GetVersion();
  std::printf("SDK version      %u.%u.%u\n", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF);
  std::printf("Channel          %d\n", static_cast<int>(k.GetCommType()));
  std::printf("Available types  0x%04X\n", k.GetAvailTypes());
  std::printf("Vector path      %s\n", CpuFeatures::PathName(CpuFeatures::Fastest()));
  InfoReport::PrintIdentity(k, stdout);
  // The status values arrive with the scans: take one.
  std::string err;
  if (session.Watch(
          10, 1, [](const CollectSession::ScanLine&) {}, &err) == 0)
    InfoReport::PrintStatus(k, stdout);
  session.Stop();
  return 0;
}

int RunWatch(ChannelArgs& ch, int seconds, int count) {
  if (std::string why = ch.Check(); !why.empty()) return Fail(why, kExitConnect);
  CollectSession session;
  if (int r = Open(session, ch, ch.playbackDir.empty() ? "emulated instrument" : "playback series")) return r;
  std::string err;
  std::printf("%8s %6s %8s %8s %8s %s\n", "collect", "scan", "IR %", "laser %", "coadd", "state");
  int r = session.Watch(
      seconds, count,
      [](const CollectSession::ScanLine& l) {
        std::printf("%8u %6d %8.2f %8.2f %4d/%-3d %s%s%s\n", l.collectId, l.scanNum, l.irPercent,
                    l.laserPercent, l.scansInCoadd, l.coaddCount, l.rejected ? "rejected" : "ok",
                    l.rejected ? ": " : "", l.rejectReason.c_str());
        std::fflush(stdout);
      },
      &err);
  if (r == CollectSession::kInterrupted) return Interrupted();
  if (r != 0) return Fail(err, kExitCollect);
  session.Stop();
  return 0;
}

// Lists the attached USB instruments: channel, path and display name.
int RunDevices() {
  int count = 0;
  void* block = nullptr;
  if (!mKeplo::GetConnectedDevices(&count, &block) || count <= 0) {
    std::printf("no USB instrument found\n");
    return 0;
  }
  const auto* recs = static_cast<const ConnectedDeviceRec*>(block);
  std::printf("%-8s %-32s %s\n", "CHANNEL", "PATH", "NAME");
  for (int i = 0; i < count; ++i) {
    ConnectedDeviceRec rec;
    std::memcpy(&rec, &recs[i], sizeof rec);
    rec.Path[sizeof rec.Path - 1] = 0;
    rec.DisplayName[sizeof rec.DisplayName - 1] = 0;
    std::printf("%-8d %-32s %s\n", static_cast<int>(rec.Type), rec.Path, rec.DisplayName);
  }
  mKeplo::FreeDeviceList(block);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  StopSignal::Install();
  CLI::App app{"nalto: collect and inspect spectra from the portable FTIR spectrometer"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "nalto " + std::to_string(NALTO_VERSION_MAJOR) + "." +
                                        std::to_string(NALTO_VERSION_MINOR) + "." +
                                        std::to_string(NALTO_VERSION_PATCH));
  app.footer(
      "Exit codes: 0 done, 1 command line refused (unknown option, bad value, resolution the instrument "
      "cannot "
      "give), 2 output directory, 3 instrument or playback series, 4 writing a file, 5 collection, 6 "
      "spectrum, "
      "130 interrupted (Ctrl-C, SIGTERM).");

  ToolCommandLine cl;
  cl.Build(app);
  ChannelArgs &collectCh = cl.collectCh, &infoCh = cl.infoCh, &watchCh = cl.watchCh, &recordCh = cl.recordCh;
  CollectArgs& ca = cl.ca;
  RecordArgs& ra = cl.ra;
  int &seconds = cl.seconds, &count = cl.count;
  CLI::App *collect = cl.collect, *info = cl.info, *record = cl.record, *watch = cl.watch,
           *devices = cl.devices;

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end with 0; every refused command line with one code.
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  if (*collect) return RunCollect(collectCh, ca);
  if (*info) return RunInfo(infoCh);
  if (*watch) return RunWatch(watchCh, seconds, count);
  if (*record) return RunRecord(recordCh, ra);
  if (*devices) return RunDevices();
  if (*cl.reprocess) return RunReprocess(cl.reprocessCh, cl.rpa, cl.rp);
  return kExitUsage;
}
