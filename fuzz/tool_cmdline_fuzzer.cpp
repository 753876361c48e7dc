// The nalto tool's command line: any argument list is either refused with a
// parse error or leaves every option inside the range the tool accepts.
// Arguments are the input split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ToolCommandLine.h"

namespace {

// The single-beam options: unset (-1) or a value the engine takes.
bool SBeamInRange(const ChannelArgs& ch) {
  return ch.apodization >= -1 && ch.apodization <= 7 && ch.phaseApodization >= -1 &&
         ch.phaseApodization <= 7 && (ch.phaseCorrection == -1 || ch.phaseCorrection == 1) &&
         ch.zeroFill >= -1 && ch.zeroFill <= 2 && ch.offsetCorrection >= -1 && ch.offsetCorrection <= 2;
}

bool InRange(const ChannelArgs& ch) {
  const bool resolutionOk = ch.resolution == 0 || ch.resolution == 1 || ch.resolution == 2 ||
                            ch.resolution == 4 || ch.resolution == 8 || ch.resolution == 16;
  return resolutionOk && ch.coadds >= 1 && ch.coadds <= 10000 && ch.noise >= 0.0 && ch.noise <= 100.0 &&
         ch.digits >= 0 && ch.digits <= 64 && ch.first >= 0 &&
         (ch.sample == "none" || ch.sample == "polystyrene");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"nalto"};
  std::string current;
  for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) args.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());

  CLI::App app{"nalto"};
  app.require_subcommand(1);
  ToolCommandLine cl;
  cl.Build(app);
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::Error&) {
    return 0;  // refused: the tool exits with its usage code
  }
  for (const ChannelArgs* ch : {&cl.collectCh, &cl.infoCh, &cl.watchCh, &cl.recordCh, &cl.reprocessCh}) {
    if (!InRange(*ch) || !SBeamInRange(*ch)) std::abort();
  }
  if (cl.rp.workers < 0 || cl.rp.workers > 256) std::abort();
  if (cl.rpa.yMode != "absorbance" && cl.rpa.yMode != "transmittance") std::abort();
  if (cl.seconds < 1 || cl.seconds > 86400 || cl.count < 0 || cl.count > 1000000) std::abort();
  if (cl.ra.count < 1 || cl.ra.count > 100000) std::abort();
  if (cl.ca.yMode != "absorbance" && cl.ca.yMode != "transmittance") std::abort();
  return 0;
}
