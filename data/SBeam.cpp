/*
 * Holds a curve of doubles on an evenly spaced x axis and fills it from a text stream. Range,
 * index and value lookups go to the shared axis helpers, so the x range must be set before they
 * mean anything; the reader sets it from the text header.
 */
#include <nalto/SBeam.h>

#include <istream>

#include "DataFiles.h"

using namespace nalto;

SBeam::SBeam(std::int32_t capacity) : EvenXAxisData(DATATYPE_SBEAM, capacity) {}

SBeam::SBeam(std::uint32_t typeId, std::int32_t capacity) : EvenXAxisData(typeId, capacity) {}

SBeam::~SBeam() = default;

void SBeam::Reset() {
  // One hold of the lock covers both steps, so no other thread that takes it sees cleared data
  // with the old range.
  bool locked = LockData() == 0;
  GenericData::Reset();
  ClearXRange();
  if (locked) UnlockData();
}

void SBeam::SetXRange(double firstX, double lastX) { StoreXRange(firstX, lastX); }

void SBeam::GetXRange(double* firstX, double* lastX) { LoadXRange(firstX, lastX); }

std::int32_t SBeam::XToIndex(double x) { return IndexOfX(x); }

double SBeam::GetXAt(std::int32_t index) { return XOfIndex(index); }

double SBeam::GetValueAt(double x) { return ValueAtX(*this, x); }

double SBeam::GetRatioAt(double x1, double x2) { return RatioAtX(*this, x1, x2); }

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
  // A count equal to the capacity still fits.
  if (count < 0 || static_cast<std::uint32_t>(count) > GetCapacity()) {
    UnlockWithSize(DATASTATE_INVALID, 0);
    return -2;
  }
  auto* d = static_cast<double*>(data);
  for (std::int32_t i = 0; i < count; ++i) {
    stream >> d[i];
    if (stream.fail()) {
      // If value 40 of 100 cannot be read, the size becomes 40 and the state invalid.
      UnlockWithSize(DATASTATE_INVALID, static_cast<std::uint32_t>(i));
      return -2;
    }
  }
  UnlockWithSize(DATASTATE_VALID, static_cast<std::uint32_t>(count));
  return 0;
}
