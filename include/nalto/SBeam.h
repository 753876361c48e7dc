#pragma once
#include <cstdint>

#include <nalto/EvenXAxisData.h>
#include <nalto/NaltoExport.h>

// A single-beam spectrum (doubles) on an evenly spaced x axis (wavenumbers)
// from first x (point 0) to last x (point size - 1). Names, self-test
// check and files: BufferData.h.
class NALTO_API SBeam : public EvenXAxisData {
 public:
  explicit SBeam(std::int32_t capacity);
  ~SBeam() override;

  // The base reset, and the x range back to 0 .. 0.
  void Reset() override;
  // Reads a Grams file: count, first x, last x, x-unit, y-unit, resolution,
  // then count values. The x range and resolution are taken from the
  // header. An unreadable header, a count below 0 or above the capacity:
  // size 0, DataState invalid, -2. A missing or unreadable value: size = the
  // values read, DataState invalid, -2. A failed write access: -1.
  std::int32_t ReadGrams(std::istream& stream) override;

  virtual void SetXRange(double firstX, double lastX);
  // Either pointer may be null.
  virtual void GetXRange(double* firstX, double* lastX);
  // The value at XToIndex(x), under a read access; 0 when empty.
  virtual double GetValueAt(double x);
  // Value at XToIndex(x1) / value at XToIndex(x2), under one read access;
  // 0 when the divisor is 0 or the spectrum is empty.
  virtual double GetRatioAt(double x1, double x2);
  // The nearest point to x, clamped to 0 .. size - 1 (0 when empty).
  virtual std::int32_t XToIndex(double x);
  // first x + (last x - first x) * index / (size - 1); first x when the
  // size is below 2.
  virtual double GetXAt(std::int32_t index);

 protected:
  // For the types that are single beams of their own (MiniSBeam).
  SBeam(std::uint32_t typeId, std::int32_t capacity);

 private:
  std::int32_t ReadGramsAsIs(std::istream& stream);
};
