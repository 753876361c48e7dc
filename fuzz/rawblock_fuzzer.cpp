// Raw hardware blocks into interferograms and single beams: the conversion
// a USB scan goes through on the host. The first four bytes choose the
// instrument settings; the rest are the block's 32-bit words (little-endian).
// Flag bit 0 selects the smaller-block mode: at most 6000 words and a coarse
// resolution, so the fuzzer runs many more inputs per second.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include <nalto/Igram.h>
#include "IgramCreator.h"
#include <nalto/KeyIds.h>
#include <nalto/MetaVals.h>
#include <nalto/RawHwData.h>
#include <nalto/SBeam.h>
#include "SBeamCreator.h"
#include <nalto/VelCurve.h>

using namespace nalto;

namespace {

constexpr std::int32_t kInstrTypes[] = {1, 8, 0, 3};
constexpr std::int32_t kDetectors[] = {1, 2, -1, 0};
constexpr std::int32_t kPositions[][2] = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
constexpr std::int32_t kResolutions[] = {4, 8, 16, 32, 1, 2, 0, 64};
constexpr std::uint32_t kSmallWords = 6000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The filters run here on the fuzzer's thread; their tasks stay idle.
  static IgramCreator* igc = new IgramCreator();
  static SBeamCreator* sbc = new SBeamCreator();

  nalto::fuzz::FuzzInput in(data, size);
  const std::uint8_t flags = in.Byte();
  const std::uint8_t settings = in.Byte();
  const std::uint16_t laser = in.U16();
  const bool small = flags & 1;

  std::uint32_t count = static_cast<std::uint32_t>(in.RestSize() / 4);
  if (small && count > kSmallWords) count = kSmallWords;
  std::vector<std::int32_t> words(count);
  if (count > 0) std::memcpy(words.data(), in.Rest(), count * sizeof(std::int32_t));

  RawHwData* raw = new RawHwData(static_cast<std::int32_t>(count));
  if (count > 0) raw->SetFromWords(words.data(), count);
  raw->SetChannelPositions(kPositions[(flags >> 5) & 3][0], kPositions[(flags >> 5) & 3][1]);

  MetaVals* meta = new MetaVals();
  meta->SetSettingInt(MKEY_HW_INSTR_TYPE, kInstrTypes[(flags >> 1) & 3]);
  const std::int32_t detector = kDetectors[(flags >> 3) & 3];
  if (detector >= 0) meta->SetInt(MKEY_HW_ENGINE_INFO0, 0x4300 | detector);
  std::int32_t resolution = kResolutions[settings & 7];
  if (small && resolution < 16) resolution = 16 << (settings & 1);
  meta->SetInt(MKEY_GEN_RES, resolution);
  meta->SetInt(MKEY_SBEAM_APODIZATION, (settings >> 3) & 7);
  meta->SetInt(MKEY_SBEAM_ZERO_FILL, (settings >> 6) & 1);
  meta->SetInt(MKEY_SBEAM_PHASE_TYPE, (settings >> 7) & 1);
  // Laser wavenumbers around the instruments' 7600-7700 cm-1, or the raw
  // value as a float's upper half (zero, negative, huge, NaN).
  float nu = 7500.0f + static_cast<float>(laser & 0x3FF) * 0.25f;
  if (laser & 0x8000) {
    const std::uint32_t bits = static_cast<std::uint32_t>(laser) << 16;
    std::memcpy(&nu, &bits, sizeof nu);
  }
  meta->SetFloat(MKEY_SBEAM_LASWAVENUM, nu);

  std::int32_t status = -1;
  Igram* igram = igc->CreateIgram(raw, meta, &status);
  NALTO_FUZZ_CHECK(status == 0 || status == FILTER_STATUS_CB_LOST || status == FILTER_STATUS_CB_FOUND);
  for (std::int32_t mode = 0; mode < 3; ++mode) {
    VelCurve* curve = igc->MakeVelCurve(mode);
    if (curve != nullptr) {
      NALTO_FUZZ_CHECK(curve->GetSize() <= curve->GetCapacity());
      curve->Release();
    }
  }
  if (igram != nullptr) {
    NALTO_FUZZ_CHECK(igram->GetSize() <= igram->GetCapacity());
    SBeam* beam = sbc->CreateSBeam(igram, meta);
    if (beam != nullptr) {
      NALTO_FUZZ_CHECK(beam->GetSize() <= beam->GetCapacity());
      beam->Release();
    }
    igram->Release();
  }
  meta->Release();
  raw->Release();
  return 0;
}
