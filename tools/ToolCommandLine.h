#pragma once
// The nalto tool's command line: its subcommands, their options and the
// checks that need no instrument. Separate from the tool's main so that the
// parsing can be fuzzed on its own.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nalto/FileCollectInfo.h>
#include <nalto/InstrumentRecords.h>

#include "CollectSession.h"

struct ChannelArgs {
  std::string sample = "none";
  std::string playbackDir;
  std::string connect;
  std::string playbackBase;  // empty: the background and sample series `nalto record` writes
  std::string playbackSuffix = "_Raw.bin";
  int first = 0, last = -1, digits = 4;
  int coadds = 4;
  int resolution = 0;
  double noise = 1.0;
  // Single-beam settings; -1: the instrument's (played back: the
  // recording's).
  int apodization = -1, phaseApodization = -1, phaseCorrection = -1, zeroFill = -1, offsetCorrection = -1;

  void Add(CLI::App* app);
  // The single-beam options (collect and reprocess).
  void AddSBeamOptions(CLI::App* app);

  std::string Check();

  // The series played: one named, or the recorded background and sample.
  std::vector<std::string> Bases() const {
    if (!playbackBase.empty()) return {playbackBase};
    return {"background", "sample"};
  }
  bool PairedSeries() const { return !playbackDir.empty() && playbackBase.empty(); }

  FileCollectInfo Series(const std::string& base) const {
    FileCollectInfo f = GetDefaultFileCollectInfo();
    std::snprintf(f.m_szDirectory, sizeof f.m_szDirectory, "%s", playbackDir.c_str());
    std::snprintf(f.m_szBaseName, sizeof f.m_szBaseName, "%s", base.c_str());
    std::snprintf(f.m_szSuffix, sizeof f.m_szSuffix, "%s", playbackSuffix.c_str());
    f.m_nFirstIndex = first;
    auto it = lastOf.find(base);
    f.m_nLastIndex = it != lastOf.end() ? it->second : std::max(last, first);
    f.m_nDigits = digits;
    f.m_nFormat = FCI_FORMAT_DETECT;
    f.m_nDelayMs = 100;
    return f;
  }
  std::map<std::string, int> lastOf;

  static void PlaybackFileName(const FileCollectInfo& f, int index, char* out, std::size_t size) {
    std::string dir = f.m_szDirectory;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::snprintf(out, size, "%s%s%0*d%s", dir.c_str(), f.m_szBaseName, f.m_nDigits, index, f.m_szSuffix);
  }

  CollectSession::Options Options() const {
    CollectSession::Options o;
    o.coadds = coadds;
    o.resolution = resolution;
    o.sample = sample == "polystyrene" ? EDC_SAMPLE_POLYSTYRENE : EDC_SAMPLE_NONE;
    o.noise = noise;
    o.apodization = apodization;
    o.phaseApodization = phaseApodization;
    o.phaseCorrection = phaseCorrection;
    o.zeroFill = zeroFill;
    o.offsetCorrection = offsetCorrection;
    if (connect.rfind("usb", 0) == 0) {
      o.usb = true;
      o.usbPath = connect.size() > 4 ? connect.substr(4) : std::string();
    }
    if (connect.rfind("tcp:", 0) == 0) o.network = connect.substr(4);
    if (connect.rfind("serial:", 0) == 0) o.serialPath = connect.substr(7);
    if (!playbackDir.empty()) {
      o.playback = true;
      o.playbackInfo = Series(Bases().front());
    }
    return o;
  }
};

struct CollectArgs {
  std::string outDir = "out";
  std::string picture;
  std::string yMode = "absorbance";
  std::string owner;
  std::vector<std::string> native;
  bool quiet = false;
  bool fullRange = false;
};

struct ReprocessArgs {
  int workers = 0;  // 0: one per processor
  bool pictures = false;
};

struct RecordArgs {
  std::string outDir = "recording";
  int count = 4;
};

// Every subcommand with its options, bound to the fields below.
struct ToolCommandLine {
  ChannelArgs collectCh, infoCh, watchCh, recordCh, reprocessCh;
  CollectArgs ca, rpa;
  RecordArgs ra;
  ReprocessArgs rp;
  int seconds = 10, count = 0;
  CLI::App* collect = nullptr;
  CLI::App* info = nullptr;
  CLI::App* record = nullptr;
  CLI::App* watch = nullptr;
  CLI::App* devices = nullptr;
  CLI::App* reprocess = nullptr;

  // Adds the subcommands and options to app.
  void Build(CLI::App& app);
};
