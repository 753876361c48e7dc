#include <nalto/RawIgram.h>

#include <algorithm>

#include "DataFileLineWriter.h"
#include "DataFiles.h"
#include "TestPatterns.h"

using namespace nalto;

RawIgram::RawIgram(std::int32_t capacity)
    : m_nCapacity(static_cast<std::uint32_t>(std::max(capacity, 0))),
      m_pBuffer(new std::int32_t[m_nCapacity]()) {
  SetDataPtr(m_pBuffer.get());
}

RawIgram::~RawIgram() = default;

std::uint32_t RawIgram::GetType() { return DATATYPE_RAWIGRAM; }
const char* RawIgram::GetName() { return "RawIgram"; }
const char* RawIgram::GetShortName() { return "RawIgm"; }
std::int32_t RawIgram::GetFormatVersion() { return 1; }
std::int32_t RawIgram::GetElementSize() { return sizeof(std::int32_t); }
std::uint32_t RawIgram::GetCapacity() { return m_nCapacity; }

bool RawIgram::CheckTestPattern() {
  if (LockData() != 0) return false;
  bool ok = FollowsTestRamp(m_pBuffer.get(), GetSize(), 3);
  UnlockData();
  return ok;
}

std::int32_t RawIgram::ReadText(std::istream& stream) {
  return ReadTextNumbers<std::int32_t, std::int32_t>(*this, stream);
}

std::int32_t RawIgram::WriteText(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::uint32_t n = GetSize();
  for (std::uint32_t i = 0; i < n; ++i) lines.Int(m_pBuffer[i]);
  return lines.Finish();
}

std::int32_t RawIgram::ReadBinary(std::istream& stream) { return ReadBinaryFile(*this, stream); }

std::int32_t RawIgram::WriteBinary(std::ostream& stream) {
  return WriteBinaryFile(*this, stream, m_pBuffer.get(), GetSize(), sizeof(std::int32_t));
}

std::int32_t RawIgram::ReadGrams(std::istream&) { return -1; }

std::int32_t RawIgram::WriteGrams(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::uint32_t n = GetSize();
  lines.GramsHeader(n, 0.0, static_cast<double>(n) - 1.0, 0, 4, GetResolution());
  for (std::uint32_t i = 0; i < n; ++i) lines.Int(m_pBuffer[i]);
  return lines.Finish();
}
