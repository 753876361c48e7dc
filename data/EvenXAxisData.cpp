/*
 * Keeps the first and last x of an evenly spaced axis and converts between index and x under the
 * data lock, using the object's current size as the point count.
 */
#include <nalto/EvenXAxisData.h>

#include "EvenXAxis.h"

using namespace nalto;

EvenXAxisData::EvenXAxisData(std::uint32_t typeId, std::int32_t capacity) : BufferData(typeId, capacity) {}

EvenXAxisData::~EvenXAxisData() = default;

void EvenXAxisData::StoreXRange(double firstX, double lastX) {
  if (LockData() != 0) return;
  m_dFirstX = firstX;
  m_dLastX = lastX;
  UnlockData();
}

// When the lock fails the outputs stay untouched, so callers set them beforehand. Either pointer
// may be null.
void EvenXAxisData::LoadXRange(double* firstX, double* lastX) {
  if (LockData() != 0) return;
  if (firstX != nullptr) *firstX = m_dFirstX;
  if (lastX != nullptr) *lastX = m_dLastX;
  UnlockData();
}

void EvenXAxisData::ClearXRange() {
  m_dFirstX = 0.0;
  m_dLastX = 0.0;
}

std::int32_t EvenXAxisData::IndexOfX(double x) {
  if (LockData() != 0) return 0;
  std::int32_t index = EvenXAxisIndex(GetSize(), m_dFirstX, m_dLastX, x);
  UnlockData();
  return index;
}

// With 5 points from 100 to 200, index 3 gives 100 + 100 * 3 / 4 = 175.
double EvenXAxisData::XOfIndex(std::int32_t index) {
  if (LockData() != 0) return 0.0;
  double x = EvenXAxisValue(GetSize(), m_dFirstX, m_dLastX, index);
  UnlockData();
  return x;
}

std::int32_t EvenXAxisData::WriteGramsOnXRange(std::ostream& stream, std::int32_t yUnit) {
  double firstX = 0.0;
  double lastX = 0.0;
  LoadXRange(&firstX, &lastX);
  return WriteGramsFile(stream, GetSize(), firstX, lastX, yUnit);
}

std::int32_t EvenXAxisData::WriteGrams(std::ostream& stream) {
  return WriteGramsOnXRange(stream, kTypeYUnit);
}
