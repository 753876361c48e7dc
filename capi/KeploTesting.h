#pragma once
#include "KeploInstrument.h"

namespace nalto {

// Test hooks of the flat interface: where the next Keplo_Init's instrument
// keeps its files, and the current instrument.
void KeploSetPathsForTesting(const KeploPaths& paths);
// The rules with a clock of the next Keplo_Init's instrument.
void KeploSetTimingsForTesting(const KeploTimings& timings);
KeploInstrument* KeploCurrentForTesting();
// Forgets the chosen target, so that the next Keplo_Init reads the
// settings file.
void KeploClearTargetForTesting();

}  // namespace nalto
