/*
 * Adds a start count to BufferData; its relaxed atomic access does not order any other data
 * between threads.
 */
#include <nalto/RawEncoder.h>

RawEncoder::RawEncoder(std::int32_t capacity) : BufferData(DATATYPE_RAWENCODER, capacity) {}

RawEncoder::~RawEncoder() = default;

std::int32_t RawEncoder::GetStartCount() { return m_nStartCount.load(std::memory_order_relaxed); }

void RawEncoder::SetStartCount(std::int32_t startCount) {
  m_nStartCount.store(startCount, std::memory_order_relaxed);
}
