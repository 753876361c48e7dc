#pragma once
#include <cstdint>

#include <nalto/EvenXAxisData.h>
#include <nalto/NaltoExport.h>

// The ratio of a sample and a background single beam (doubles), on an
// evenly spaced x axis from first x to last x. The spectrum kind says what
// the values are: 1 absorbance, any other value transmittance. Names,
// self-test check and files: BufferData.h.
class NALTO_API Spectrum : public EvenXAxisData {
 public:
  explicit Spectrum(std::int32_t capacity);
  ~Spectrum() override;

  // The Grams file on the x range, y-unit 2 for absorbance, 128 for
  // transmittance.
  std::int32_t WriteGrams(std::ostream& stream) override;

  // As for SBeam.
  virtual void GetXRange(double* firstX, double* lastX);
  virtual double GetValueAt(double x);
  virtual double GetRatioAt(double x1, double x2);
  virtual std::int32_t XToIndex(double x);
  virtual double GetXAt(std::int32_t index);

  void SetXRange(double firstX, double lastX);
  void SetSpectrumKind(std::int32_t kind);
  std::int32_t GetSpectrumKind();

 private:
  // Under the data lock.
  std::int32_t m_nKind = 1;
};
