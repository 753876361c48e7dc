#pragma once
#include <cstdint>
#include <memory>

namespace nalto {

// Work buffers for the normalized copies of coadded interferograms, kept
// for reuse across objects. Only a coadd needs a copy, and few coadds are
// alive at once, while a pool holds many interferograms: an interferogram
// takes a buffer when it is first read normalized and gives it back when it
// returns to its pool, so that steady collecting allocates none. Bounded: a
// burst of coadds does not keep its memory for ever. Thread-safe.
namespace NormalizedCopyStore {

// A buffer of at least `capacity` doubles: one given back earlier, else a
// new one; null when memory runs out.
std::unique_ptr<double[]> Take(std::uint32_t capacity);

// Keeps `buffer`, taken with the same `capacity`, for a later Take, or
// frees it when the store is full.
void Give(std::unique_ptr<double[]> buffer, std::uint32_t capacity);

}  // namespace NormalizedCopyStore

}  // namespace nalto
