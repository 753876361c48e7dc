#include <nalto/RawEncoder.h>

#include <algorithm>

#include "DataFileLineWriter.h"
#include "DataFiles.h"
#include "GuardCheck.h"

using namespace nalto;

RawEncoder::RawEncoder(std::int32_t capacity)
    : m_buffer(static_cast<std::uint32_t>(std::max(capacity, 0))) {
  SetDataPtr(m_buffer.Data());
}

RawEncoder::~RawEncoder() {
  CheckGuards(m_buffer, "RawEncoder: Data buffer corrupted at start\n",
                 "RawEncoder: Data buffer corrupted at end\n");
}

std::uint32_t RawEncoder::GetType() { return DATATYPE_RAWENCODER; }
const char* RawEncoder::GetName() { return "Encoder"; }
const char* RawEncoder::GetShortName() { return "Enc"; }
std::int32_t RawEncoder::GetFormatVersion() { return 1; }
bool RawEncoder::CheckTestPattern() { return true; }
std::int32_t RawEncoder::GetElementSize() { return sizeof(std::int32_t); }
std::uint32_t RawEncoder::GetCapacity() { return m_buffer.Capacity(); }

std::int32_t RawEncoder::GetStartCount() { return m_nStartCount.load(std::memory_order_relaxed); }
void RawEncoder::SetStartCount(std::int32_t startCount) {
  m_nStartCount.store(startCount, std::memory_order_relaxed);
}

std::int32_t RawEncoder::ReadText(std::istream&) { return 0; }

std::int32_t RawEncoder::WriteText(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::int32_t* d = m_buffer.Data();
  const std::uint32_t n = GetSize();
  for (std::uint32_t i = 0; i < n; ++i) lines.Int(d[i]);
  return lines.Finish();
}

std::int32_t RawEncoder::ReadBinary(std::istream& stream) { return ReadBinaryFile(*this, stream); }

std::int32_t RawEncoder::WriteBinary(std::ostream& stream) {
  return WriteBinaryFile(*this, stream, m_buffer.Data(), GetSize(), sizeof(std::int32_t));
}

std::int32_t RawEncoder::ReadGrams(std::istream&) { return -1; }

std::int32_t RawEncoder::WriteGrams(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::int32_t* d = m_buffer.Data();
  const std::uint32_t n = GetSize();
  lines.GramsHeader(n, 0.0, static_cast<double>(n) - 1.0, 0, 4, GetResolution());
  for (std::uint32_t i = 0; i < n; ++i) lines.UInt(static_cast<std::uint32_t>(d[i]));
  return lines.Finish();
}
