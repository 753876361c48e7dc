#include <nalto/VelCurve.h>

#include <algorithm>
#include <limits>

#include "DataFileLineWriter.h"
#include "DataFiles.h"
#include "GuardCheck.h"

using namespace nalto;

VelCurve::VelCurve(std::int32_t capacity)
    : m_buffer(static_cast<std::uint32_t>(std::max(capacity, 0))) {
  SetDataPtr(m_buffer.Data());
}

VelCurve::~VelCurve() {
  CheckGuards(m_buffer, "VelCurve: Data buffer corrupted at start\n",
                 "VelCurve: Data buffer corrupted at end\n");
}

std::uint32_t VelCurve::GetType() { return DATATYPE_VELCURVE; }
const char* VelCurve::GetName() { return "VelCurve"; }
const char* VelCurve::GetShortName() { return "Vel"; }
std::int32_t VelCurve::GetFormatVersion() { return 1; }
bool VelCurve::CheckTestPattern() { return true; }
std::int32_t VelCurve::GetElementSize() { return sizeof(std::int32_t); }
std::uint32_t VelCurve::GetCapacity() { return m_buffer.Capacity(); }

std::int32_t VelCurve::GetStats(VelCurveStats* stats) {
  if (stats == nullptr || LockData() != 0) return -1;
  const std::int32_t* v = m_buffer.Data();
  const auto n = static_cast<std::int32_t>(GetSize());

  VelCurveStats s{};
  s.maxValue = std::numeric_limits<std::int32_t>::min();
  s.maxIndex = -1;
  for (std::int32_t i = 0; i < n; ++i) {
    if (s.maxIndex < 0 || v[i] > s.maxValue) {
      s.maxValue = v[i];
      s.maxIndex = i;
    }
  }

  std::int32_t r = s.maxIndex;  // -1 when empty
  while (r > 0 && v[r - 1] <= v[r]) --r;

  s.reserved2 = -1;
  s.rampStart = r;
  s.reserved6 = -1;
  s.rampPoints = r + 1;
  s.rampMax = std::numeric_limits<std::int32_t>::min();
  s.rampMaxIndex = -1;
  s.rampMin = std::numeric_limits<std::int32_t>::max();
  s.rampMinIndex = -1;
  std::int64_t sum = 0;
  for (std::int32_t i = 0; i <= r; ++i) {
    if (s.rampMaxIndex < 0 || v[i] > s.rampMax) {
      s.rampMax = v[i];
      s.rampMaxIndex = i;
    }
    if (s.rampMinIndex < 0 || v[i] < s.rampMin) {
      s.rampMin = v[i];
      s.rampMinIndex = i;
    }
    sum += v[i];
  }
  s.rampPeakToPeak = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.rampMax) -
                                               static_cast<std::uint32_t>(s.rampMin));
  s.rampMean = s.rampPoints > 0 ? static_cast<std::int32_t>(sum / s.rampPoints) : 0;
  s.reservedDouble = -1.0;
  UnlockData();

  *stats = s;
  return 0;
}

std::int32_t VelCurve::ReadText(std::istream& stream) {
  return ReadTextNumbers<std::int32_t, std::int32_t>(*this, stream);
}

std::int32_t VelCurve::WriteText(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::int32_t* d = m_buffer.Data();
  const std::uint32_t n = GetSize();
  for (std::uint32_t i = 0; i < n; ++i) lines.Int(d[i]);
  return lines.Finish();
}

std::int32_t VelCurve::ReadBinary(std::istream& stream) { return ReadBinaryFile(*this, stream); }

std::int32_t VelCurve::WriteBinary(std::ostream& stream) {
  return WriteBinaryFile(*this, stream, m_buffer.Data(), GetSize(), sizeof(std::int32_t));
}

std::int32_t VelCurve::ReadGrams(std::istream&) { return -1; }

std::int32_t VelCurve::WriteGrams(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::int32_t* d = m_buffer.Data();
  const std::uint32_t n = GetSize();
  lines.GramsHeader(n, 0.0, static_cast<double>(n) - 1.0, 0, 0, GetResolution());
  for (std::uint32_t i = 0; i < n; ++i) lines.Int(d[i]);
  return lines.Finish();
}
