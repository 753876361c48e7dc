#pragma once
#include <cstdint>
#include <span>

class MetaVals;
class RawHwData;

namespace nalto {

// The scans of the emulated instrument, as its collector delivers them: the
// two recorded raw blocks of the instrument model, each with a MetaVals
// holding the emulated instrument's current settings and the per-scan
// stamps. Everything handed out comes from the object pools, with one
// reference for the caller.
namespace BenchScans {

// Words of each recorded block.
std::int32_t BlockWords();

// The emulated instrument's settings after it was initialised, kept by this
// module (never pooled, so that it survives the pools being emptied).
MetaVals& EmulatorSettings();

// A pooled MetaVals holding `settings` plus the stamps the emulated collector
// writes into each scan (collect id and mode, collecting state, instrument
// stable). Null when the pool is out of objects.
MetaVals* NewScanMeta(MetaVals& settings, std::int32_t collectId, std::int32_t mode);

// A pooled raw block holding recorded block `which` (0 or 1) with the
// emulated collector's channel positions, numbered `scanNum`. Null when the
// pool is out of objects.
RawHwData* NewRawBlock(std::int32_t which, std::int32_t scanNum);

// The same for any block of words laid out as the emulated collector's
// (e.g. an instrument model's); null also when `words` is empty.
RawHwData* NewRawWords(std::span<const std::int32_t> words, std::int32_t scanNum);

}  // namespace BenchScans

}  // namespace nalto
