/*
 * Gives 16384 / resolution for the five listed values; others, such as 3, count as 4.
 */
#include "ResolutionPoints.h"

namespace nalto {

std::int32_t CalcResPts(std::int32_t resolution) {
  switch (resolution) {
    case 1:
      return 16384;
    case 2:
      return 8192;
    case 4:
      return 4096;
    case 8:
      return 2048;
    case 16:
      return 1024;
    default:
      return 4096;
  }
}

}  // namespace nalto
