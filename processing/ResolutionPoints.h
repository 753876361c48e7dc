#pragma once
#include <cstdint>

namespace nalto {

// Number of interferogram points a resolution (in wavenumbers) needs on the
// right of the centerburst: 1 -> 16384, 2 -> 8192, 4 -> 4096, 8 -> 2048,
// 16 -> 1024; every other value -> 4096.
std::int32_t CalcResPts(std::int32_t resolution);

}  // namespace nalto
