#pragma once
#include <cstdint>
#include <memory>

#include <nalto/EvenXAxisData.h>
#include <nalto/NaltoExport.h>

// The ratio of a sample and a background single beam (doubles), on an
// evenly spaced x axis from first x to last x. The spectrum kind says what
// the values are: 1 absorbance, any other value transmittance.
class NALTO_API Spectrum : public EvenXAxisData {
 public:
  explicit Spectrum(std::int32_t capacity);
  ~Spectrum() override;

  std::uint32_t GetType() override;
  const char* GetName() override;
  const char* GetShortName() override;
  std::int32_t GetFormatVersion() override;
  bool CheckTestPattern() override;  // always true
  std::int32_t GetElementSize() override;
  std::uint32_t GetCapacity() override;
  // Unsigned decimal numbers, one per line, stored as doubles.
  std::int32_t ReadText(std::istream& stream) override;
  // Each value truncated to a 64-bit integer, its low 32 bits unsigned.
  std::int32_t WriteText(std::ostream& stream) override;
  std::int32_t ReadBinary(std::istream& stream) override;
  std::int32_t WriteBinary(std::ostream& stream) override;
  std::int32_t ReadGrams(std::istream& stream) override;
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
  const std::uint32_t m_nCapacity;
  const std::unique_ptr<double[]> m_pBuffer;
  // Under the data lock.
  std::int32_t m_nKind = 1;
};
