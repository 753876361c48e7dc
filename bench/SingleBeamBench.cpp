// Time per single beam (full and mini) and per spectrum, on the emulated
// instrument's first raw block with the emulator's settings (instrument
// type 1, spline re-gridding onto the standard axis) and with re-gridding
// off. Not part of the build; a quick Release measurement, from /work:
//
//   cmake -S main -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-rel nalto_processing nalto_acquisition
//   c++ -std=c++20 -O2 -Imain/platform -Imain/core -Imain/data -Imain/acquisition
//       -Imain/processing main/bench/SingleBeamBench.cpp -o build-rel/sbeam_bench
//       build-rel/libnalto_processing.a build-rel/libnalto_acquisition.a
//       build-rel/libnalto_data.a build-rel/libnalto_core.a build-rel/libnalto_platform.a
//       -lpthread
//   build-rel/sbeam_bench
#include <chrono>
#include <cstdio>

#include "DataTypes.h"
#include "EmulatorBlocks.h"
#include "Igram.h"
#include "IgramCreator.h"
#include "KeyIds.h"
#include "MetaVals.h"
#include "MetaValsAllocator.h"
#include "MiniSBeamCreator.h"
#include "RawHwData.h"
#include "RawHwDataAllocator.h"
#include "SBeam.h"
#include "SBeamCreator.h"
#include "Spectrum.h"
#include "SpectrumCreator.h"

namespace {

using Clock = std::chrono::steady_clock;

MetaVals* EmulatorMeta(bool regrid) {
  MetaVals* m = MetaValsAllocator::Instance().Alloc(-1);
  m->SetSettingInt(MKEY_HW_INSTR_TYPE, 1);
  m->SetInt(MKEY_HW_ENGINE_INFO0, 2);
  m->SetFloat(MKEY_SBEAM_LASWAVENUM, 7630.0f);
  m->SetFloat(MKEY_HW_TEMP_EXT0, 20.0f);
  m->SetFloat(MKEY_SBEAM_LASTEMP_INTERCEPT, 7636.98f);
  m->SetFloat(MKEY_SBEAM_LASTEMP_SLOPE, -0.47f);
  if (!regrid) m->SetInt(MKEY_SBEAM_LASTEMP_CORR_OFF, 1);
  return m;
}

template <class F>
double MicrosPerCall(int n, F f) {
  f();  // warm
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

}  // namespace

int main() {
  const auto words = EmulatorBlocks::Block(0);
  RawHwData* raw = RawHwDataAllocator::Instance().Alloc(static_cast<std::int32_t>(words.size()));
  raw->SetFromWords(words.data(), static_cast<std::uint32_t>(words.size()));
  raw->SetChannelPositions(1, 0);
  IgramCreator ic;
  MetaVals* meta = EmulatorMeta(true);
  std::int32_t status = 0;
  Igram* ig = ic.CreateIgram(raw, meta, &status);
  if (!ig) {
    std::printf("no interferogram (status %d)\n", status);
    return 1;
  }
  SBeamCreator full;
  MiniSBeamCreator mini;
  SpectrumCreator spectra;
  for (bool regrid : {true, false}) {
    MetaVals* m = EmulatorMeta(regrid);
    const double tFull = MicrosPerCall(200, [&] { full.CreateSBeam(ig, m)->Release(); });
    const double tMini = MicrosPerCall(1000, [&] { mini.CreateSBeam(ig, m)->Release(); });
    std::printf("%-22s single beam %8.1f us (4096 points)   mini %7.1f us (1024 points)\n",
                regrid ? "spline re-gridding:" : "no re-gridding:", tFull, tMini);
    m->Release();
  }
  SBeam* bk = full.CreateSBeam(ig, meta);
  SBeam* sa = full.CreateSBeam(ig, meta);
  const double tSpec = MicrosPerCall(5000, [&] { spectra.CreateSpectrum(bk, sa, 1)->Release(); });
  std::printf("absorbance spectrum    %8.1f us (4096 points)\n", tSpec);
  bk->Release();
  sa->Release();
  ig->Release();
  meta->Release();
  raw->Release();
  return 0;
}
