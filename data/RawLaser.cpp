#include <nalto/RawLaser.h>

#include <algorithm>

#include "DataFileLineWriter.h"
#include "DataFiles.h"
#include "TestPatterns.h"
#include "GuardCheck.h"

using namespace nalto;

RawLaser::RawLaser(std::int32_t capacity)
    : m_buffer(static_cast<std::uint32_t>(std::max(capacity, 0))) {
  SetDataPtr(m_buffer.Data());
}

RawLaser::~RawLaser() {
  CheckGuards(m_buffer, "RawLaser: Data buffer corrupted at start\n",
                 "RawLaser: Data buffer corrupted at end\n");
}

std::uint32_t RawLaser::GetType() { return DATATYPE_RAWLASER; }
const char* RawLaser::GetName() { return "Laser"; }
const char* RawLaser::GetShortName() { return "Las"; }
std::int32_t RawLaser::GetFormatVersion() { return 1; }
std::int32_t RawLaser::GetElementSize() { return sizeof(std::int32_t); }
std::uint32_t RawLaser::GetCapacity() { return m_buffer.Capacity(); }

bool RawLaser::CheckTestPattern() {
  if (LockData() != 0) return false;
  bool ok = FollowsTestRamp(m_buffer.Data(), GetSize(), 6);
  UnlockData();
  return ok;
}

std::int32_t RawLaser::ReadText(std::istream&) { return 0; }

std::int32_t RawLaser::WriteText(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::int32_t* d = m_buffer.Data();
  const std::uint32_t n = GetSize();
  for (std::uint32_t i = 0; i < n; ++i) lines.Int(d[i]);
  return lines.Finish();
}

std::int32_t RawLaser::ReadBinary(std::istream& stream) { return ReadBinaryFile(*this, stream); }

std::int32_t RawLaser::WriteBinary(std::ostream& stream) {
  return WriteBinaryFile(*this, stream, m_buffer.Data(), GetSize(), sizeof(std::int32_t));
}

std::int32_t RawLaser::ReadGrams(std::istream&) { return -1; }

std::int32_t RawLaser::WriteGrams(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::int32_t* d = m_buffer.Data();
  const std::uint32_t n = GetSize();
  lines.GramsHeader(n, 0.0, static_cast<double>(n) - 1.0, 0, 4, GetResolution());
  for (std::uint32_t i = 0; i < n; ++i) lines.Int(d[i]);
  return lines.Finish();
}
