#pragma once
#include <cstdint>

#include <nalto/MetaVals.h>

namespace nalto {

// What the interferogram creator, the coadder and the centerburst monitor
// judge a scan by alike.
namespace IgramScan {

// A usable peak (interferogram or laser amplitude) has a magnitude in
// [kMinPeak, kFullScale): 0x7FFFFF is the full scale of the 24-bit samples,
// so a peak there is saturated.
inline constexpr std::int32_t kMinPeak = 256000;
inline constexpr std::int32_t kFullScale = 0x7FFFFF;

// Detector kind of the thermal (DTGS) detector, in the low byte of
// MKEY_HW_ENGINE_INFO0.
inline constexpr std::int32_t kDetectorDtgs = 2;

// The key's value; `absent` when there is no list or the list lacks it.
inline std::int32_t ReadInt(MetaVals* meta, std::uint32_t key, std::int32_t absent = 0) {
  std::int32_t v = 0;
  if (meta == nullptr || meta->GetInt(key, &v) != 0) return absent;
  return v;
}

}  // namespace IgramScan

}  // namespace nalto
