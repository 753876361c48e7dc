/*
 * Sets the mini beam apart from its base class in three places: the type it reports, the settings
 * keys with their defaults, and the pool that results come from.
 */
#include "MiniSBeamCreator.h"

#include <nalto/DataTypes.h>
#include <nalto/KeyIds.h>
#include <nalto/MiniSBeam.h>
#include "DataAllocators.h"

namespace nalto {

MiniSBeamCreator::MiniSBeamCreator() : SBeamCreator("MiniSBeamCreator", false) { StartFilter(); }

// Stops while this class's overrides still apply.
MiniSBeamCreator::~MiniSBeamCreator() { StopFilter(); }

std::uint32_t MiniSBeamCreator::GetProducedType() { return DATATYPE_MINISBEAM; }

void MiniSBeamCreator::GetSettings(DLSSettings* settings, MetaVals* meta) {
  FillSettings(settings, meta, MKEY_GEN_MINI_RES, 16, MKEY_GEN_MINI_PHASE_PTS, 128, true);
}

SBeam* MiniSBeamCreator::NewResult(std::int32_t points) {
  return MiniSBeamAllocator::Instance().Alloc(points);
}

}  // namespace nalto
