/*
 * Ties the shared `BufferData` storage to the laser type tag; nothing else is added.
 */
#include <nalto/RawLaser.h>

RawLaser::RawLaser(std::int32_t capacity) : BufferData(DATATYPE_RAWLASER, capacity) {}

RawLaser::~RawLaser() = default;
