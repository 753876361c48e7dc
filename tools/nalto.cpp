// nalto: the command-line face of the SDK. It drives the instrument object
// through the public API only.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "CollectSession.h"
#include <nalto/CpuFeatures.h>
#include "JcampWriter.h"
#include "PeakFinder.h"
#include "PolystyreneBands.h"
#include "ProgressBar.h"
#include "SpectrumCsv.h"
#include "SpectrumPlot.h"
#include <nalto/mKeplo.h>

namespace fs = std::filesystem;

namespace {

struct ChannelArgs {
  std::string sample = "none";
  std::string playbackDir;
  std::string playbackBase = "scan";
  std::string playbackSuffix = "_Raw.bin";
  int first = 0, last = 0, digits = 4;
  int coadds = 4;
  int resolution = 0;

  void Add(CLI::App* app) {
    app->add_option("--sample", sample, "what the emulator has in its beam: none or polystyrene")
        ->check(CLI::IsMember({"none", "polystyrene"}));
    app->add_option("--playback", playbackDir, "play back a numbered series of raw data files from this directory");
    app->add_option("--playback-base", playbackBase, "base name of the playback files");
    app->add_option("--playback-suffix", playbackSuffix, "suffix of the playback files");
    app->add_option("--first", first, "number of the first playback file");
    app->add_option("--last", last, "number of the last playback file");
    app->add_option("--digits", digits, "digits of the playback file numbers")->check(CLI::Range(0, 64));
    app->add_option("-n,--coadds", coadds, "scans coadded per result")->check(CLI::Range(1, 10000));
    app->add_option("-r,--resolution", resolution, "resolution code (1, 2, 4, 8 or 16 cm-1)")
        ->check(CLI::IsMember({0, 1, 2, 4, 8, 16}));
  }

  CollectSession::Options Options() const {
    CollectSession::Options o;
    o.coadds = coadds;
    o.resolution = resolution;
    o.sample = sample == "polystyrene" ? EDC_SAMPLE_POLYSTYRENE : EDC_SAMPLE_NONE;
    if (!playbackDir.empty()) {
      o.playback = true;
      FileCollectInfo& f = o.playbackInfo;
      f = GetDefaultFileCollectInfo();
      std::snprintf(f.m_szDirectory, sizeof f.m_szDirectory, "%s", playbackDir.c_str());
      std::snprintf(f.m_szBaseName, sizeof f.m_szBaseName, "%s", playbackBase.c_str());
      std::snprintf(f.m_szSuffix, sizeof f.m_szSuffix, "%s", playbackSuffix.c_str());
      f.m_nFirstIndex = first;
      f.m_nLastIndex = last;
      f.m_nDigits = digits;
      f.m_nFormat = FCI_FORMAT_DETECT;
      f.m_nDelayMs = 100;
    }
    return o;
  }
};

int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "nalto: error: %s\n", message.c_str());
  return code;
}

void PrintPeakTable(const std::vector<PeakFinder::Peak>& peaks, bool polystyrene) {
  std::vector<PeakFinder::Peak> sorted = peaks;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.x > b.x; });
  std::printf("\nPeak table (strongest bands, by wavenumber)\n");
  std::printf("  %12s  %10s  %10s%s\n", "cm-1", "height", "prominence", polystyrene ? "  reference" : "");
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
    std::printf("  %12.1f  %10.4f  %10.4f%s\n", p.x, p.height, p.prominence, ref.c_str());
  }
}

int SaveNative(mKeplo& k, GenericData* obj, const fs::path& base, const std::vector<std::string>& formats) {
  for (const auto& f : formats) {
    int code = f == "binary" ? 1 : f == "text" ? 2 : 3;
    const char* ext = code == 1 ? ".bin" : code == 2 ? ".txt" : ".grams.txt";
    fs::path p = base;
    p += ext;
    if (k.SaveDataToName(obj, p.c_str(), code) != 0) return Fail("cannot write " + p.string(), 4);
  }
  return 0;
}

int RunCollect(const ChannelArgs& ch, const std::string& outDir, const std::string& picture,
               const std::string& yMode, const std::vector<std::string>& native, bool quiet) {
  std::error_code ec;
  fs::create_directories(outDir, ec);
  if (ec) return Fail("cannot create the output directory " + outDir + ": " + ec.message(), 2);
  CollectSession session;
  std::string err;
  CollectSession::Options opt = ch.Options();
  if (session.Connect(opt, &err) != 0) return Fail(err, 3);
  mKeplo& k = session.Instrument();

  SpectrumData background, sample, spectrum;
  // One collect under its own progress bar; 0, or the tool's exit code.
  auto collect = [&](const std::string& label, int mode, bool withSpectrum, SpectrumData* beam,
                     SpectrumData* spec) {
    ProgressBar bar(label);
    auto show = [&](const CollectSession::Progress& p) {
      if (!quiet) bar.Update(p.scansInCoadd, p.coaddCount, p.scans, p.rejects);
    };
    if (session.Collect(mode, withSpectrum, beam, spec, show, &err) != 0) return Fail(label + ": " + err, 5);
    return 0;
  };
  // Background: the empty beam.
  k.SetEmulatedSample(EDC_SAMPLE_NONE);
  if (int r = collect("background", DmCollect_Background, false, &background, nullptr)) return r;
  // Sample: what was asked for in the beam, ratioed against the background.
  k.SetEmulatedSample(opt.sample);
  if (int r = collect("sample", DmCollect_SampleWithReference, yMode == "absorbance", &sample, &spectrum)) return r;
  session.Stop();
  const int specMode = yMode == "absorbance" ? 1 : 2;
  if (yMode != "absorbance" || spectrum.y.empty()) {
    if (session.ComputeSpectrum(specMode, &spectrum, &err) != 0) return Fail(err, 6);
  }
  background.title = "Background single beam";
  sample.title = "Sample single beam";
  spectrum.title = ch.sample == "polystyrene" ? "Polystyrene film" : "Sample spectrum";

  const fs::path out(outDir);
  JcampWriter::Info info;
  struct Item { const SpectrumData* data; const char* name; GenericData* obj; };
  Item items[] = {{&background, "background", session.LastBackground()},
                  {&sample, "sample", session.LastSample()},
                  {&spectrum, yMode == "absorbance" ? "absorbance" : "transmittance", session.LastSpectrum()}};
  for (const Item& it : items) {
    fs::path base = out / it.name;
    if (JcampWriter::WriteFile(base.string() + ".jdx", *it.data, info) != 0)
      return Fail("cannot write " + base.string() + ".jdx", 4);
    if (SpectrumCsv::WriteFile(base.string() + ".csv", *it.data) != 0)
      return Fail("cannot write " + base.string() + ".csv", 4);
    if (it.obj && !native.empty()) {
      int r = SaveNative(k, it.obj, base, native);
      if (r != 0) return r;
    }
  }
  // Bands are looked for only where the background carries energy: beyond
  // that the ratio is noise.
  double lo = 400, hi = 4000;
  background.EnergyRange(400.0, 4000.0, 0.10, &lo, &hi);
  auto peaks = PeakFinder::Find(spectrum, std::max(lo + 20.0, 400.0), std::min(hi - 20.0, 4000.0), 0.008, true, 24);
  std::string perr;
  fs::path pic = picture.empty() ? out / "spectrum.png" : fs::path(picture);
  std::vector<SpectrumPlot::Series> beams = {{&background, "background"}, {&sample, "sample"}};
  if (SpectrumPlot::Draw(pic.string(), spectrum.title + " against the empty beam", beams, &spectrum, peaks, &perr) != 0)
    return Fail(perr, 4);
  std::printf("Single beams and spectrum: %zu points from %.1f to %.1f cm-1, resolution %g cm-1, %d scans coadded\n",
              spectrum.y.size(), std::max(spectrum.firstX, spectrum.lastX), std::min(spectrum.firstX, spectrum.lastX),
              spectrum.resolution, opt.coadds);
  std::printf("Wrote %s/{background,sample,%s}.{jdx,csv} and %s\n", out.c_str(), items[2].name, pic.c_str());
  PrintPeakTable(peaks, ch.sample == "polystyrene");
  return 0;
}

int RunInfo(const ChannelArgs& ch) {
  CollectSession session;
  std::string err;
  if (session.Connect(ch.Options(), &err) != 0) return Fail(err, 3);
  mKeplo& k = session.Instrument();
  std::uint32_t v = k.GetVersion();
  std::printf("SDK version      %u.%u.%u\n", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF);
  std::printf("Channel          %d\n", static_cast<int>(k.GetCommType()));
  std::printf("Available types  0x%04X\n", k.GetAvailTypes());
  std::printf("Vector path      %s\n", CpuFeatures::PathName(CpuFeatures::Fastest()));
  std::printf("\nIdentity\n");
  for (const KeyInfo& key : KeyTable::All()) {
    if (key.realm != KeyRealm::System) continue;
    char buf[300] = {0};
    std::int32_t len = sizeof buf - 1;
    if (k.GetHwVal(key.id, buf, &len) != 0) continue;
    if (key.type == 6)
      std::printf("  %-28s %s\n", key.name, buf);
    else {
      std::int32_t iv;
      std::memcpy(&iv, buf, 4);
      std::printf("  %-28s %d (0x%08X)\n", key.name, iv, static_cast<std::uint32_t>(iv));
    }
  }
  std::printf("\nSettings\n");
  for (const KeyInfo& key : KeyTable::All()) {
    if (key.realm != KeyRealm::Meta || key.keyClass != KeyClass::Setting) continue;
    unsigned char buf[16] = {0};
    std::int32_t len = sizeof buf;
    if (k.GetHwVal(key.id, buf, &len) != 0) continue;
    if (key.type == 1) {
      std::int32_t iv;
      std::memcpy(&iv, buf, 4);
      std::printf("  %-28s %d\n", key.name, iv);
    } else if (key.type == 4) {
      float fv;
      std::memcpy(&fv, buf, 4);
      std::printf("  %-28s %g\n", key.name, fv);
    } else if (key.type == 5) {
      double dv;
      std::memcpy(&dv, buf, 8);
      std::printf("  %-28s %g\n", key.name, dv);
    }
  }
  return 0;
}

int RunWatch(const ChannelArgs& ch, int seconds, int count) {
  CollectSession session;
  std::string err;
  if (session.Connect(ch.Options(), &err) != 0) return Fail(err, 3);
  std::printf("%8s %6s %8s %8s %8s %s\n", "collect", "scan", "IR %", "laser %", "coadd", "state");
  int r = session.Watch(seconds, count, [](const CollectSession::ScanLine& l) {
    std::printf("%8u %6d %8.2f %8.2f %4d/%-3d %s\n", l.collectId, l.scanNum, l.irPercent, l.laserPercent,
                l.scansInCoadd, l.coaddCount, l.rejected ? "rejected" : "ok");
    std::fflush(stdout);
  }, &err);
  if (r != 0) return Fail(err, 5);
  session.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nalto: collect and inspect spectra from the portable FTIR spectrometer"};
  app.require_subcommand(1);

  ChannelArgs collectCh, infoCh, watchCh;
  std::string outDir = "out", picture, yMode = "absorbance";
  std::vector<std::string> native;
  bool quiet = false;
  auto* collect = app.add_subcommand("collect", "collect a background and a sample and write the spectrum");
  collectCh.Add(collect);
  collect->add_option("-o,--out", outDir, "directory for the result files");
  collect->add_option("--picture", picture, "picture file (.png or .svg); default OUT/spectrum.png");
  collect->add_option("--y", yMode, "spectrum kind")->check(CLI::IsMember({"absorbance", "transmittance"}));
  collect->add_option("--native", native, "also save in the system's formats: binary, text, grams")
      ->check(CLI::IsMember({"binary", "text", "grams"}));
  collect->add_flag("-q,--quiet", quiet, "no progress display");

  auto* info = app.add_subcommand("info", "identity and settings of the instrument");
  infoCh.Add(info);

  int seconds = 10, count = 0;
  auto* watch = app.add_subcommand("watch", "one summary line per scan while collecting");
  watchCh.Add(watch);
  watch->add_option("-t,--seconds", seconds, "how long to watch")->check(CLI::Range(1, 86400));
  watch->add_option("-c,--count", count, "stop after this many scans (0: no limit)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (*collect) return RunCollect(collectCh, outDir, picture, yMode, native, quiet);
  if (*info) return RunInfo(infoCh);
  if (*watch) return RunWatch(watchCh, seconds, count);
  return 1;
}
