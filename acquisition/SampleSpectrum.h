#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace nalto {

// What stands in the sample compartment of the instrument model.
enum class BeamSample : std::int32_t {
  None = 0,         // empty beam: a background scan
  Polystyrene = 1,  // a 38 um polystyrene film (wavenumber standard)
};

// Spectral power that reaches the detector of the instrument model, as a
// function of wavenumber (cm^-1): the source (a 1250 K grey body) times the
// beamsplitter efficiency times the detector response, limited by the window
// and the optical filter to about 480..3900 cm^-1 (620..3900 cm^-1 for a
// photon detector), times the transmittance of the lab air in the beam path
// (water vapour and carbon dioxide lines) and of the sample.
//
// The band shapes are smooth (raised-cosine edges, pseudo-Voigt bands), so
// the interferogram computed from them decays quickly and is band-limited.
// Immutable after construction; safe to share between threads.
class SampleSpectrum {
 public:
  // detectorKind: 1 a photon (MCT) detector; any other value a thermal
  // (DTGS) detector.
  SampleSpectrum(std::int32_t detectorKind, BeamSample sample);

  // Power without atmosphere and sample (arbitrary units, 0 outside
  // LowEdge() .. HighEdge()).
  double Response(double wavenumber) const;
  // Lowest and highest wavenumber with any power.
  double LowEdge() const { return m_dLowEdge; }
  double HighEdge() const { return m_dHighEdge; }

  // out[i] = power at first + i * step with atmosphere and sample in the
  // beam. Wavenumbers outside the edges give 0.
  void Fill(double first, double step, std::size_t count, double* out) const;

  // Decadic absorbance of the polystyrene film at a wavenumber.
  static double PolystyreneAbsorbance(double wavenumber);
  // Certified band positions of the polystyrene wavenumber standard
  // (cm^-1); the film's bands have their maxima there.
  static std::span<const double> CertifiedPolystyreneBands();
  // Optical depth (natural log) of the lab air in the beam path.
  static double AtmosphereOpticalDepth(double wavenumber);

 private:
  bool m_bPhotonDetector;
  BeamSample m_eSample;
  double m_dLowEdge;
  double m_dHighEdge;
};

}  // namespace nalto
