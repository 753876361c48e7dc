#pragma once
#include <cstdint>

#include <nalto/FileCollectInfo.h>
#include <nalto/NaltoExport.h>

class GenericData;
class SBeam;
class Spectrum;

namespace nalto {
class ReprocessEngine;
}

// Processes recorded series of raw scans (numbered raw files with their
// settings file, as the file player plays them) again with settings of the
// caller's choice, as fast as the machine allows: the conversions run on
// worker threads, each with a processing context of its own; no instrument
// object is needed.
//
// Each series is cut into coadd groups of `Coadds` files: group g starts at
// the series' first file + g * Coadds and is, bit for bit, what a fresh
// collection of the series started at that file gives with the same
// settings (a scan the coadder rejects is replaced by the next file; the
// series repeats after its last file). A series shorter than the coadd
// count gives one group.
class NALTO_API Reprocessor {
 public:
  // What to process with; a negative value (0 for Res) keeps the
  // recording's setting.
  struct Settings {
    std::int32_t Res = 0;          // resolution in cm-1: 1, 2, 4, 8, 16
    std::int32_t Apod = -1;        // interferogram window 0 .. 7
    std::int32_t PhaseApod = -1;   // phase interferogram window 0 .. 7
    std::int32_t PhaseType = -1;   // phase correction: 1 Mertz
    std::int32_t ZeroFill = -1;    // extra factors of two: 0 .. 2
    std::int32_t OffsetCorr = -1;  // 0 none, 1 mean, 2 linear
    std::int32_t Coadds = 4;       // scans per coadd: 1 .. 10000
  };

  // Result codes.
  static constexpr std::int32_t kOk = 0;
  static constexpr std::int32_t kBadSettings = -1;  // a setting out of range
  static constexpr std::int32_t kBadSeries = -2;    // missing or unreadable files, a damaged settings file
  static constexpr std::int32_t kResolution =
      -3;                                       // the recording does not reach far enough for the resolution
  static constexpr std::int32_t kNoCoadd = -4;  // a group gave no complete coadd
  static constexpr std::int32_t kFailed = -5;   // out of memory, a conversion failed

  Reprocessor();
  ~Reprocessor();
  Reprocessor(const Reprocessor&) = delete;
  Reprocessor& operator=(const Reprocessor&) = delete;

  // Adds the series `info` describes (m_nLastIndex below m_nFirstIndex:
  // the files numbered on from the first without a gap). Its index (0, 1,
  // ...), or a negative code with LastError set.
  std::int32_t AddSeries(const FileCollectInfo& info);
  std::int32_t GetFileCount(std::int32_t series);

  // Checks the settings without processing: kOk or kBadSettings.
  std::int32_t CheckSettings(const Settings& settings);
  // Processes every group of every series on `workers` threads (1 ..
  // 256). kOk or a negative code with LastError set.
  std::int32_t Run(const Settings& settings, std::int32_t workers);
  // The same for groups first .. first + count - 1 of each series only (the
  // single beams of the run before are given back), so that a long series
  // is processed and written in parts without holding every result.
  std::int32_t RunGroups(const Settings& settings, std::int32_t workers, std::int32_t first,
                         std::int32_t count);
  // Groups a series gives with `coadds` scans per coadd.
  std::int32_t GetGroupTotal(std::int32_t series, std::int32_t coadds);
  // Scans (files) the last Run processed.
  std::int64_t GetScansProcessed();

  // Groups the last run processed of a series; `group` below counts them
  // from 0.
  std::int32_t GetGroupCount(std::int32_t series);
  // The complete coadd's single beam of a group, held by the reprocessor
  // until the next Run or its end (AddRef to keep it longer); null for an
  // index out of range or a group not done.
  SBeam* GetSingleBeam(std::int32_t series, std::int32_t group);
  // File index the group starts at, files read for it and scans rejected
  // from it; -1 for an index out of range.
  std::int32_t GetGroupFirstFile(std::int32_t series, std::int32_t group);
  std::int32_t GetGroupScansRead(std::int32_t series, std::int32_t group);
  std::int32_t GetGroupRejects(std::int32_t series, std::int32_t group);

  // The spectrum of `sample` against `background` (type 1 absorbance, 2
  // transmittance in percent), as the chain makes it; one reference for the
  // caller (Release it), or null.
  Spectrum* ComputeSpectrum(SBeam* background, SBeam* sample, std::int32_t type);

  // Saves a data object to a file: format 1 binary, 2 text, 3 grams. 0 or
  // -1.
  static std::int32_t SaveDataToName(GenericData* object, const char* fileName, std::int32_t format);

  // The text of the last error ("" when none).
  const char* GetLastError();

 private:
  nalto::ReprocessEngine* m_pEngine;
};
