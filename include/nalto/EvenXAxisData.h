#pragma once
#include <cstdint>
#include <iosfwd>

#include <nalto/BufferData.h>
#include <nalto/DataTypes.h>
#include <nalto/NaltoExport.h>

// Base of the data objects of doubles on an evenly spaced x axis from first
// x (point 0) to last x (point size - 1): SBeam and Spectrum. It keeps the
// x range under the data lock and does the axis operations (EvenXAxis.h).
// It declares no virtual functions: each subclass declares its own x-axis
// interface and forwards to these.
class NALTO_API EvenXAxisData : public BufferData<double> {
 public:
  // The Grams file on the x range (see BufferData.h).
  std::int32_t WriteGrams(std::ostream& stream) override;

 protected:
  EvenXAxisData(std::uint32_t typeId, std::int32_t capacity);
  ~EvenXAxisData() override;

  // Under the data lock; nothing when it cannot be taken.
  void StoreXRange(double firstX, double lastX);
  // Either pointer may be null.
  void LoadXRange(double* firstX, double* lastX);
  // The x range back to 0 .. 0; the caller holds the data lock.
  void ClearXRange();
  // The nearest point to x, clamped to 0 .. size - 1; 0 when empty or when
  // the lock cannot be taken.
  std::int32_t IndexOfX(double x);
  // The x value of point `index`; first x when the size is below 2, 0.0
  // when the lock cannot be taken.
  double XOfIndex(std::int32_t index);
  // The Grams file on the x range with the given y-unit code (kTypeYUnit:
  // the type's).
  std::int32_t WriteGramsOnXRange(std::ostream& stream, std::int32_t yUnit);

  // The value at self.XToIndex(x), under a read access; 0 when empty or
  // unreadable. `self` is the object as its own class, so the index comes
  // from its XToIndex.
  template <class Self>
  static double ValueAtX(Self& self, double x) {
    void* data = nullptr;
    if (self.LockForRead(&data) != 0) return 0.0;
    double value = 0.0;
    if (self.GetSize() != 0) value = static_cast<const double*>(data)[self.XToIndex(x)];
    self.UnlockAfterRead(DATASTATE_UNCHANGED);
    return value;
  }
  // Value at self.XToIndex(x1) / value at self.XToIndex(x2), under one read
  // access; 0 when the divisor is 0, the object is empty or unreadable.
  template <class Self>
  static double RatioAtX(Self& self, double x1, double x2) {
    void* data = nullptr;
    if (self.LockForRead(&data) != 0) return 0.0;
    double ratio = 0.0;
    if (self.GetSize() != 0) {
      const auto* d = static_cast<const double*>(data);
      const double divisor = d[self.XToIndex(x2)];
      if (divisor != 0.0) ratio = d[self.XToIndex(x1)] / divisor;
    }
    self.UnlockAfterRead(DATASTATE_UNCHANGED);
    return ratio;
  }

 private:
  // Under the data lock.
  double m_dFirstX = 0.0;
  double m_dLastX = 0.0;
};
