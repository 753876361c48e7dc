#include <nalto/SBeam.h>

#include <algorithm>
#include <istream>

#include "DataFileLineWriter.h"
#include "DataFiles.h"
#include "TestPatterns.h"

using namespace nalto;

SBeam::SBeam(std::int32_t capacity)
    : m_nCapacity(static_cast<std::uint32_t>(std::max(capacity, 0))),
      m_pBuffer(new double[m_nCapacity]()) {
  SetDataPtr(m_pBuffer.get());
}

SBeam::~SBeam() = default;

void SBeam::Reset() {
  bool locked = LockData() == 0;
  GenericData::Reset();
  ClearXRange();
  if (locked) UnlockData();
}

std::uint32_t SBeam::GetType() { return DATATYPE_SBEAM; }
const char* SBeam::GetName() { return "SBeam"; }
const char* SBeam::GetShortName() { return "Sbm"; }
std::int32_t SBeam::GetFormatVersion() { return 1; }
std::int32_t SBeam::GetElementSize() { return sizeof(double); }
std::uint32_t SBeam::GetCapacity() { return m_nCapacity; }

bool SBeam::CheckTestPattern() {
  if (LockData() != 0) return false;
  bool ok = FollowsTestRamp(m_pBuffer.get(), GetSize(), 3);
  UnlockData();
  return ok;
}

void SBeam::SetXRange(double firstX, double lastX) { StoreXRange(firstX, lastX); }

void SBeam::GetXRange(double* firstX, double* lastX) { LoadXRange(firstX, lastX); }

std::int32_t SBeam::XToIndex(double x) { return IndexOfX(x); }

double SBeam::GetXAt(std::int32_t index) { return XOfIndex(index); }

double SBeam::GetValueAt(double x) { return ValueAtX(*this, x); }

double SBeam::GetRatioAt(double x1, double x2) { return RatioAtX(*this, x1, x2); }

std::int32_t SBeam::ReadText(std::istream&) { return 0; }

std::int32_t SBeam::WriteText(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::uint32_t n = GetSize();
  for (std::uint32_t i = 0; i < n; ++i) lines.Int(TruncateToNonNegInt32(m_pBuffer[i]));
  return lines.Finish();
}

std::int32_t SBeam::ReadBinary(std::istream& stream) { return ReadBinaryFile(*this, stream); }

std::int32_t SBeam::WriteBinary(std::ostream& stream) {
  return WriteBinaryFile(*this, stream, m_pBuffer.get(), GetSize(), sizeof(double));
}

std::int32_t SBeam::ReadGrams(std::istream& stream) {
  return WithClassicNumbers(stream, [&] { return ReadGramsAsIs(stream); });
}

std::int32_t SBeam::ReadGramsAsIs(std::istream& stream) {
  void* data = nullptr;
  if (LockForWrite(&data) != 0) return -1;
  std::int32_t count = 0;
  double firstX = 0.0;
  double lastX = 0.0;
  std::int32_t xUnit = 0;
  std::int32_t yUnit = 0;
  std::int32_t resolution = 0;
  stream >> count >> firstX >> lastX >> xUnit >> yUnit >> resolution;
  if (stream.fail()) {
    UnlockWithSize(DATASTATE_INVALID, 0);
    return -2;
  }
  SetXRange(firstX, lastX);
  SetResolution(resolution);
  if (count < 0 || static_cast<std::uint32_t>(count) > m_nCapacity) {
    UnlockWithSize(DATASTATE_INVALID, 0);
    return -2;
  }
  auto* d = static_cast<double*>(data);
  for (std::int32_t i = 0; i < count; ++i) {
    stream >> d[i];
    if (stream.fail()) {
      UnlockWithSize(DATASTATE_INVALID, static_cast<std::uint32_t>(i));
      return -2;
    }
  }
  UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(count));
  return 0;
}

std::int32_t SBeam::WriteGrams(std::ostream& stream) {
  double firstX = 0.0;
  double lastX = 0.0;
  GetXRange(&firstX, &lastX);
  DataFileLineWriter lines(stream);
  const std::uint32_t n = GetSize();
  lines.GramsHeader(n, firstX, lastX, 1, 130, GetResolution());
  for (std::uint32_t i = 0; i < n; ++i) lines.Scientific7(m_pBuffer[i]);
  return lines.Finish();
}
