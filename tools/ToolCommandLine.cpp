/*
 * Declares the subcommands and options with CLI11 and ties them to fields, which CLI11 fills when
 * the caller parses. Build gives collect, info, record and watch the shared options of
 * ChannelArgs::Add, each with its own ChannelArgs; reprocess binds its own selection, because it
 * works on recordings. After parsing, Check must run before Options or Series are used for
 * playback, since it finds the last file of each series and stores it in lastOf, where Series
 * looks it up.
 */
#include "ToolCommandLine.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "SpectrumPlot.h"

// capture_default_str copies the field's present value into the help text, so defaults belong in
// the struct and must be set before this call. Options without it hold a marker such as -1 or an
// empty string for "not given".
void ChannelArgs::Add(CLI::App* app) {
  app->add_option("--sample", sample,
                  "what the emulated instrument has in its beam for the sample: none (the empty beam) or "
                  "polystyrene (the reference film)")
      ->check(CLI::IsMember({"none", "polystyrene"}))
      ->capture_default_str();
  app->add_option(
         "--connect", connect,
         "the instrument to use: emulator (the default), playback:DIR (recorded scans, as --playback), "
         "tcp:HOST[:PORT] (a network instrument; port 10001 unless given, [v6addr]:PORT for IPv6), "
         "serial:PATH (a serial or Bluetooth instrument, e.g. /dev/rfcomm0), usb (the first USB "
         "instrument found) or usb:PATH (the one at PATH, as `nalto devices` lists it)")
      ->check(CLI::Validator(
          [](std::string& v) {
            // A prefix alone is refused: "tcp:" fails, "tcp:host" passes. Only the form is looked
            // at, not whether the instrument exists. For CLI11 an empty result means valid and
            // other text is the message.
            auto has = [&](const char* p) { return v.rfind(p, 0) == 0 && v.size() > std::strlen(p); };
            return v == "emulator" || v == "usb" || has("usb:") || has("playback:") || has("tcp:") ||
                           has("serial:")
                       ? std::string()
                       : "must be emulator, playback:DIR, tcp:HOST[:PORT], serial:PATH, usb or usb:PATH";
          },
          "emulator|playback:DIR|tcp:HOST[:PORT]|serial:PATH|usb[:PATH]"))
      ->each([this](const std::string& v) {
        // The prefix is 9 characters long, so "playback:scans" leaves "scans" in the field
        // --playback also fills, and Check and Options need to look at playbackDir alone.
        if (v.rfind("playback:", 0) == 0) playbackDir = v.substr(9);
      });
  app->add_option("--playback", playbackDir,
                  "play back the numbered series of raw scan files in this directory (as written by `nalto "
                  "record`) instead of using the emulated instrument");
  app->add_option("--playback-base", playbackBase,
                  "file name before the number, one series for both background and sample (default: the "
                  "series `background` for the background and `sample` for the sample, as `nalto record` "
                  "writes them)");
  app->add_option("--playback-suffix", playbackSuffix, "file name after the number")->capture_default_str();
  app->add_option("--first", first, "number of the first file of the series")
      ->check(CLI::Range(0, 99999999))
      ->capture_default_str();
  // The range excludes -1, so that value can only mean not given, and Check then looks for the end
  // itself.
  app->add_option("--last", last,
                  "number of the last file of the series, after which it repeats (default: the last of the "
                  "files numbered on from --first without a gap)")
      ->check(CLI::Range(0, 99999999));
  // A minimum width for %0*d: with 4, file 7 is 0007, and 12345 keeps its five digits. A negative
  // width would make printf pad on the right, which the range rules out.
  app->add_option("--digits", digits, "width of the zero-padded file number")
      ->check(CLI::Range(0, 64))
      ->capture_default_str();
  app->add_option(
         "--noise", noise,
         "detector and electronics noise of the emulated instrument, drawn afresh for every scan: 1 is "
         "a portable instrument's, 0 none (every scan exactly alike), up to 100")
      ->check(CLI::Range(0.0, 100.0))
      ->capture_default_str();
  app->add_option("-n,--coadds", coadds, "scans coadded per result")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  app->add_option("-r,--resolution", resolution,
                  "nominal resolution in cm-1: 1, 2, 4, 8 or 16 (1 and 2 need an instrument that scans far "
                  "enough: the tool checks before it starts), or 0 for the instrument's own setting "
                  "(the emulated instrument's is 4)")
      ->check(CLI::IsMember({0, 1, 2, 4, 8, 16}))
      ->capture_default_str();
}

// Each field stays -1 unless its option is given. That is distinct from 0, which is a real choice:
// boxcar, no offset correction, no extra zero filling.
void ChannelArgs::AddSBeamOptions(CLI::App* app) {
  // CheckedTransformer swaps the name for its number before it is stored, so "Hann" puts 7 in the
  // int, and names outside the map are refused.
  const std::map<std::string, int> windows{{"boxcar", 0},     {"triangular", 1}, {"nb-weak", 2},
                                           {"nb-medium", 3},  {"nb-strong", 4},  {"hamming", 5},
                                           {"nb-squared", 6}, {"hann", 7}};
  // Written out apart from the map, which would sort the names; a new window must be added to
  // both.
  const std::string names = "boxcar, triangular, nb-weak, nb-medium, nb-strong, hamming, nb-squared or hann";
  app->add_option("--apodization", apodization,
                  "window of the interferogram: " + names +
                      " (default: the instrument's, played back the "
                      "recording's)")
      ->transform(CLI::CheckedTransformer(windows, CLI::ignore_case));
  app->add_option("--phase-apodization", phaseApodization,
                  "window of the phase interferogram, as --apodization")
      ->transform(CLI::CheckedTransformer(windows, CLI::ignore_case));
  app->add_option("--phase-correction", phaseCorrection, "phase correction: mertz (the one the SDK computes)")
      ->transform(CLI::CheckedTransformer(std::map<std::string, int>{{"mertz", 1}}, CLI::ignore_case));
  app->add_option("--zero-fill", zeroFill, "zero filling: extra factors of two of the transform, 0, 1 or 2")
      ->check(CLI::Range(0, 2));
  app->add_option("--offset-correction", offsetCorrection,
                  "offset removed from the interferogram: none, mean or linear")
      ->transform(CLI::CheckedTransformer(std::map<std::string, int>{{"none", 0}, {"mean", 1}, {"linear", 2}},
                                          CLI::ignore_case));
}

// Option checks that need no instrument: "" or the reason. Settles the
// last file of each series when --last was not given.

std::string ChannelArgs::Check() {
  // Runs after parsing. An empty playbackDir means that no recording is played, so there are no
  // files to check.
  if (playbackDir.empty()) return "";
  if (last >= 0 && last < first)
    return "--last " + std::to_string(last) + " is before --first " + std::to_string(first);
  for (const std::string& base : Bases()) {
    FileCollectInfo info = Series(base);
    char name[600];
    int end = last;
    if (end < 0) {
      // The files numbered on from the first without a gap.
      end = first;
      // Tests the file after end, so end stops on the last one present: with files 0 to 3 it tries
      // 1, 2, 3 and 4 and stays at 3. The first file is left to the loop below. The distance limit
      // ends the search after about a million files.
      for (;; ++end) {
        PlaybackFileName(info, end + 1, name, sizeof name);
        if (::access(name, F_OK) != 0 || end - first > 1000000) break;
      }
    }
    // Every file of the series must be there and readable.
    for (int i = first; i <= end; ++i) {
      PlaybackFileName(info, i, name, sizeof name);
      // Opening tests the read permission as well, which access with F_OK does not.
      const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::string("playback file ") + name + ": " + std::strerror(errno);
      ::close(fd);
    }
    // Kept per series because the background and the sample may differ in length.
    lastOf[base] = end;
  }
  return "";
}

// app owns the subcommands; the pointers kept here let the caller ask which one was parsed. The
// options refer to this object's own fields, so it must stay alive and in place until parsing is
// done.
void ToolCommandLine::Build(CLI::App& app) {
  collect = app.add_subcommand("collect", "collect a background and a sample and write the spectrum");
  collectCh.Add(collect);
  collect->add_option("-o,--out", ca.outDir, "directory for the result files")->capture_default_str();
  // Applies the same rule as Draw, so a wrong ending is refused while parsing and not when the
  // picture is due. The ending must be in lower case.
  collect->add_option("--picture", ca.picture, "picture file, .png or .svg (default: OUT/spectrum.png)")
      ->check(CLI::Validator(
          [](std::string& v) {
            return SpectrumPlot::KnownFormat(v) ? std::string() : "must end in .png or .svg";
          },
          "FILE.png|FILE.svg"));
  collect
      ->add_option("--y", ca.yMode,
                   "spectrum kind: absorbance (-log10 of sample/background) or transmittance "
                   "(sample/background as a fraction)")
      ->check(CLI::IsMember({"absorbance", "transmittance"}))
      ->capture_default_str();
  collect
      ->add_option("--native", ca.native,
                   "also save the single beams and the spectrum in the SDK's own formats: binary (.bin), "
                   "text (.txt, whole numbers only) and grams (.grams.txt)")
      ->check(CLI::IsMember({"binary", "text", "grams"}));
  collect->add_flag("--full-range", ca.fullRange,
                    "write and draw the whole wavenumber axis, not only where the background carries energy");
  collect->add_option("--owner", ca.owner,
                      "owner of the measurement for the JCAMP-DX files (default: your name)");
  collect->add_flag("-q,--quiet", ca.quiet, "no progress display");
  collectCh.AddSBeamOptions(collect);

  info = app.add_subcommand("info", "identity and settings of the instrument");
  infoCh.Add(info);

  record = app.add_subcommand(
      "record", "record raw scans of a background and a sample as numbered series that --playback plays");
  recordCh.Add(record);
  record->add_option("-o,--out", ra.outDir, "directory for the series")->capture_default_str();
  record->add_option("-c,--count", ra.count, "scans recorded for each series")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();

  watch = app.add_subcommand("watch", "one summary line per scan while collecting");
  watchCh.Add(watch);
  watch->add_option("-t,--seconds", seconds, "how long to watch")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  watch->add_option("-c,--count", count, "stop after this many scans (0: no limit)")
      ->check(CLI::Range(0, 1000000))
      ->capture_default_str();

  devices = app.add_subcommand("devices", "list the attached USB instruments");

  reprocess = app.add_subcommand(
      "reprocess",
      "process recorded raw scans (from `nalto record`) again with other settings, on all processors, and "
      "write one collection per coadd group as `collect` writes it");
  // Does not call ChannelArgs::Add, which would bring --sample, --connect and --noise. The options
  // both offer are therefore written twice, and a changed range or help text must be changed in
  // both places.
  ChannelArgs& rc = reprocessCh;
  // Fills the same field as --playback, so Check and Options treat the run as playback.
  reprocess->add_option("dir", rc.playbackDir, "directory of the recorded series")->required();
  reprocess->add_option(
      "--playback-base", rc.playbackBase,
      "file name before the number, one series for both background and sample (default: the "
      "series `background` and `sample`)");
  reprocess->add_option("--playback-suffix", rc.playbackSuffix, "file name after the number")
      ->capture_default_str();
  reprocess->add_option("--first", rc.first, "number of the first file of the series")
      ->check(CLI::Range(0, 99999999))
      ->capture_default_str();
  reprocess
      ->add_option("--last", rc.last,
                   "number of the last file (default: the last numbered on from --first without a gap)")
      ->check(CLI::Range(0, 99999999));
  reprocess->add_option("--digits", rc.digits, "width of the zero-padded file number")
      ->check(CLI::Range(0, 64))
      ->capture_default_str();
  // With 8 scans and -n 4 there are two groups, written to OUT/0000 and OUT/0001.
  reprocess
      ->add_option("-n,--coadds", rc.coadds,
                   "scans coadded per result: the series is cut into groups of this many")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  reprocess
      ->add_option("-r,--resolution", rc.resolution,
                   "nominal resolution in cm-1: 1, 2, 4, 8 or 16, or 0 for the recording's")
      ->check(CLI::IsMember({0, 1, 2, 4, 8, 16}))
      ->capture_default_str();
  rc.AddSBeamOptions(reprocess);
  // Goes into rp, while the output options below go into rpa, a CollectArgs like the one collect
  // uses, so both commands share its defaults, such as the directory out.
  reprocess->add_option("-j,--workers", rp.workers, "worker threads (0: one per processor)")
      ->check(CLI::Range(0, 256))
      ->capture_default_str();
  reprocess
      ->add_option("-o,--out", rpa.outDir,
                   "directory for the results: OUT/0000, OUT/0001 ... one collection per coadd group")
      ->capture_default_str();
  reprocess->add_option("--y", rpa.yMode, "spectrum kind: absorbance or transmittance")
      ->check(CLI::IsMember({"absorbance", "transmittance"}))
      ->capture_default_str();
  reprocess
      ->add_option("--native", rpa.native,
                   "also save the single beams and the spectrum in the SDK's own formats")
      ->check(CLI::IsMember({"binary", "text", "grams"}));
  reprocess->add_flag(
      "--full-range", rpa.fullRange,
      "write and draw the whole wavenumber axis, not only where the background carries energy");
  reprocess->add_option("--owner", rpa.owner,
                        "owner of the measurement for the JCAMP-DX files (default: your name)");
  reprocess->add_flag("-q,--quiet", rpa.quiet, "no summary of each group");
}
