#include <nalto/Spectrum.h>

#include <algorithm>

#include "DataFileLineWriter.h"
#include "DataFiles.h"

using namespace nalto;

Spectrum::Spectrum(std::int32_t capacity)
    : m_nCapacity(static_cast<std::uint32_t>(std::max(capacity, 0))),
      m_pBuffer(new double[m_nCapacity]()) {
  SetDataPtr(m_pBuffer.get());
}

Spectrum::~Spectrum() = default;

std::uint32_t Spectrum::GetType() { return DATATYPE_SPECTRUM; }
const char* Spectrum::GetName() { return "Spectrum"; }
const char* Spectrum::GetShortName() { return "Spec"; }
std::int32_t Spectrum::GetFormatVersion() { return 1; }
bool Spectrum::CheckTestPattern() { return true; }
std::int32_t Spectrum::GetElementSize() { return sizeof(double); }
std::uint32_t Spectrum::GetCapacity() { return m_nCapacity; }

void Spectrum::SetXRange(double firstX, double lastX) { StoreXRange(firstX, lastX); }

void Spectrum::GetXRange(double* firstX, double* lastX) { LoadXRange(firstX, lastX); }

void Spectrum::SetSpectrumKind(std::int32_t kind) {
  if (LockData() != 0) return;
  m_nKind = kind;
  UnlockData();
}

std::int32_t Spectrum::GetSpectrumKind() {
  if (LockData() != 0) return 1;
  std::int32_t kind = m_nKind;
  UnlockData();
  return kind;
}

std::int32_t Spectrum::XToIndex(double x) { return IndexOfX(x); }

double Spectrum::GetXAt(std::int32_t index) { return XOfIndex(index); }

double Spectrum::GetValueAt(double x) { return ValueAtX(*this, x); }

double Spectrum::GetRatioAt(double x1, double x2) { return RatioAtX(*this, x1, x2); }

std::int32_t Spectrum::ReadText(std::istream& stream) {
  return ReadTextNumbers<std::uint32_t, double>(*this, stream);
}

std::int32_t Spectrum::WriteText(std::ostream& stream) {
  DataFileLineWriter lines(stream);
  const std::uint32_t n = GetSize();
  for (std::uint32_t i = 0; i < n; ++i) lines.UInt(TruncateToLow32(m_pBuffer[i]));
  return lines.Finish();
}

std::int32_t Spectrum::ReadBinary(std::istream& stream) { return ReadBinaryFile(*this, stream); }

std::int32_t Spectrum::WriteBinary(std::ostream& stream) {
  return WriteBinaryFile(*this, stream, m_pBuffer.get(), GetSize(), sizeof(double));
}

std::int32_t Spectrum::ReadGrams(std::istream&) { return -1; }

std::int32_t Spectrum::WriteGrams(std::ostream& stream) {
  double firstX = 0.0;
  double lastX = 0.0;
  GetXRange(&firstX, &lastX);
  const std::int32_t yUnit = GetSpectrumKind() == 1 ? 2 : 128;
  DataFileLineWriter lines(stream);
  const std::uint32_t n = GetSize();
  lines.GramsHeader(n, firstX, lastX, 1, yUnit, GetResolution());
  for (std::uint32_t i = 0; i < n; ++i) lines.Scientific7(m_pBuffer[i]);
  return lines.Finish();
}
