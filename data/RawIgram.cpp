/*
 * Ties the shared `BufferData` storage to the interferogram type tag; nothing else is added.
 */
#include <nalto/RawIgram.h>

RawIgram::RawIgram(std::int32_t capacity) : BufferData(DATATYPE_RAWIGRAM, capacity) {}

RawIgram::~RawIgram() = default;
