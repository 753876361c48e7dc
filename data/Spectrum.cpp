/*
 * Holds a spectrum on an evenly spaced x axis, with a kind guarded by the data lock. The lookups
 * go to the shared axis helpers, and the kind decides which unit code the text writer passes on.
 */
#include <nalto/Spectrum.h>

Spectrum::Spectrum(std::int32_t capacity) : EvenXAxisData(DATATYPE_SPECTRUM, capacity) {}

Spectrum::~Spectrum() = default;

void Spectrum::SetXRange(double firstX, double lastX) { StoreXRange(firstX, lastX); }

void Spectrum::GetXRange(double* firstX, double* lastX) { LoadXRange(firstX, lastX); }

void Spectrum::SetSpectrumKind(std::int32_t kind) {
  if (LockData() != 0) return;
  m_nKind = kind;
  UnlockData();
}

std::int32_t Spectrum::GetSpectrumKind() {
  // A refused lock reads as kind 1.
  if (LockData() != 0) return 1;
  std::int32_t kind = m_nKind;
  UnlockData();
  return kind;
}

std::int32_t Spectrum::XToIndex(double x) { return IndexOfX(x); }

double Spectrum::GetXAt(std::int32_t index) { return XOfIndex(index); }

double Spectrum::GetValueAt(double x) { return ValueAtX(*this, x); }

double Spectrum::GetRatioAt(double x1, double x2) { return RatioAtX(*this, x1, x2); }

std::int32_t Spectrum::WriteGrams(std::ostream& stream) {
  // Kind 1 writes code 2, every other kind 128.
  return WriteGramsOnXRange(stream, GetSpectrumKind() == 1 ? 2 : 128);
}
