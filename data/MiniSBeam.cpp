/*
 * Tags an SBeam of the given capacity as DATATYPE_MINISBEAM.
 */
#include <nalto/MiniSBeam.h>

MiniSBeam::MiniSBeam(std::int32_t capacity) : SBeam(DATATYPE_MINISBEAM, capacity) {}

MiniSBeam::~MiniSBeam() = default;
