#include "SampleSpectrum.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nalto {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kSecondRadiation = 1.438777;  // c2 = hc/k in cm K
constexpr double kSourceKelvin = 1250.0;
constexpr double kFilterStart = 3350.0;  // optical filter: full power below
constexpr double kFilterEnd = 3900.0;    // ... and none above

// Raised-cosine step from 0 at a to 1 at b.
double Step(double x, double a, double b) {
  if (x <= a) return 0.0;
  if (x >= b) return 1.0;
  return 0.5 - 0.5 * std::cos(kPi * (x - a) / (b - a));
}

struct Line {
  double nu;     // centre, cm^-1
  double depth;  // optical depth at the centre
  double hwhm;   // half width at half maximum, cm^-1
};

// Lorentzian lines are cut at this distance from their centre; the profile
// is lowered by its value there so that it reaches 0 without a step.
constexpr double kLineWindow = 12.0;

// Small deterministic generator for the synthetic water line list (the list
// is a fixed property of the air, the same in every process).
struct LineRandom {
  std::uint64_t s;
  double Next() {
    s += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
  }
};

// Lab air in the beam path: about 25 cm at 30 % relative humidity and
// 420 ppm CO2. Carbon dioxide: the rotational lines of the asymmetric
// stretch (2349 cm^-1) and of the bend (667 cm^-1) from the rigid-rotor line
// positions and a 296 K Boltzmann population. Water: the bend (1595 cm^-1)
// and the stretches (3657/3756 cm^-1) as dense line lists with band
// contours of the right shape; the positions of single water lines are not
// those of real water (nothing here depends on them).
std::vector<Line> BuildAirLines() {
  std::vector<Line> lines;
  const double boltz = kSecondRadiation / 296.0;

  // CO2 asymmetric stretch: only even J in the ground state.
  {
    const double nu0 = 2349.143, b = 0.39022, d = 0.0031;
    double strongest = 0.0;
    std::vector<Line> band;
    for (int j = 0; j <= 80; j += 2) {
      const double pop = std::exp(-b * j * (j + 1) * boltz);
      // R(J)
      const double r = (j + 1) * pop;
      band.push_back({nu0 + 2.0 * b * (j + 1) - d * (j + 1) * (j + 1), r, 0.072});
      // P(J), J >= 2
      if (j >= 2) band.push_back({nu0 - 2.0 * b * j - d * j * j, j * pop, 0.072});
      strongest = std::max(strongest, r);
    }
    for (Line& l : band) {
      l.depth *= 2.2 / strongest;
      lines.push_back(l);
    }
  }
  // CO2 bend: a sharp Q branch and P/R branches with half the spacing.
  {
    const double nu0 = 667.38, b = 0.39022;
    double strongest = 0.0;
    std::vector<Line> band;
    for (int j = 1; j <= 60; ++j) {
      const double pop = (2 * j + 1) * std::exp(-b * j * (j + 1) * boltz);
      band.push_back({nu0 + 2.0 * b * (j + 1), 0.5 * pop, 0.075});
      band.push_back({nu0 - 2.0 * b * j, 0.5 * pop, 0.075});
      band.push_back({nu0 - 0.0012 * j * (j + 1), 0.9 * pop, 0.075});
      strongest = std::max(strongest, 0.9 * pop);
    }
    for (Line& l : band) {
      l.depth *= 0.9 / strongest;
      lines.push_back(l);
    }
  }
  // Water bend: two lobes (P and R branches) around 1595 cm^-1.
  {
    LineRandom rnd{0x57415445520001ull};
    for (int i = 0; i < 320; ++i) {
      const double nu = 1250.0 + 800.0 * rnd.Next();
      const double off = std::fabs(nu - 1595.0) - 105.0;
      const double contour = std::exp(-(off * off) / (2.0 * 75.0 * 75.0)) +
                             0.25 * std::exp(-((nu - 1595.0) * (nu - 1595.0)) / (2.0 * 25.0 * 25.0));
      const double spread = std::pow(10.0, -2.2 * rnd.Next());
      const double hwhm = 0.075 + 0.03 * rnd.Next();
      lines.push_back({nu, 0.8 * contour * spread, hwhm});
    }
  }
  // Water stretches.
  {
    LineRandom rnd{0x57415445520002ull};
    for (int i = 0; i < 300; ++i) {
      const double nu = 3450.0 + 500.0 * rnd.Next();
      const double off = std::fabs(nu - 3705.0) - 95.0;
      const double contour = std::exp(-(off * off) / (2.0 * 60.0 * 60.0));
      const double spread = std::pow(10.0, -2.2 * rnd.Next());
      const double hwhm = 0.075 + 0.03 * rnd.Next();
      lines.push_back({nu, 0.6 * contour * spread, hwhm});
    }
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.nu < b.nu; });
  return lines;
}

const std::vector<Line>& AirLines() {
  static const std::vector<Line> lines = BuildAirLines();
  return lines;
}

double LineProfile(const Line& l, double nu) {
  const double dx = nu - l.nu;
  if (std::fabs(dx) >= kLineWindow) return 0.0;
  const double g2 = l.hwhm * l.hwhm;
  const double edge = g2 / (kLineWindow * kLineWindow + g2);
  return l.depth * (g2 / (dx * dx + g2) - edge) / (1.0 - edge);
}

// Bands of a 38 um polystyrene film: centre (cm^-1), peak absorbance,
// half width (cm^-1). The eight certified bands carry the certified
// positions; their neighbours are placed and shaped so that they do not
// move those maxima by more than a few hundredths of a wavenumber.
struct Band {
  double nu;
  double absorbance;
  double hwhm;
};

constexpr Band kPolystyrene[] = {
    {3103.0, 0.08, 4.0}, {3082.2, 0.42, 4.0}, {3060.0, 0.62, 4.0}, {3026.4, 1.15, 4.5}, {3001.4, 0.36, 4.0},
    {2923.0, 1.70, 9.0}, {2849.5, 0.72, 6.0}, {1942.9, 0.13, 5.0}, {1871.0, 0.11, 5.0}, {1801.6, 0.09, 5.0},
    {1745.0, 0.04, 7.0}, {1601.2, 0.55, 3.5}, {1583.0, 0.16, 3.5}, {1541.5, 0.03, 5.0}, {1492.5, 1.25, 4.5},
    {1452.0, 1.15, 6.5}, {1370.0, 0.05, 6.0}, {1327.0, 0.06, 5.0}, {1311.0, 0.05, 5.0}, {1181.5, 0.10, 4.0},
    {1154.5, 0.13, 4.0}, {1069.0, 0.13, 4.5}, {1028.3, 0.33, 3.5}, {1001.5, 0.03, 3.0}, {964.0, 0.04, 5.0},
    {906.7, 0.38, 4.0},  {841.5, 0.09, 6.0},  {756.5, 1.65, 6.0},  {698.0, 2.60, 7.0},  {620.5, 0.03, 4.0},
    {540.5, 0.55, 6.0},
};

constexpr double kCertified[] = {3060.0, 2849.5, 1942.9, 1601.2, 1583.0, 1154.5, 1028.3, 906.7};

// Pseudo-Voigt with equal Lorentzian and Gaussian shares of the same width;
// the Lorentzian share is cut at 40 half widths and lowered to reach 0 there.
constexpr double kBandLorentz = 0.5;
constexpr double kBandWindow = 40.0;

double BandProfile(const Band& b, double nu) {
  const double dx = (nu - b.nu) / b.hwhm;
  if (std::fabs(dx) >= kBandWindow) return 0.0;
  const double edge = 1.0 / (kBandWindow * kBandWindow + 1.0);
  const double lorentz = (1.0 / (dx * dx + 1.0) - edge) / (1.0 - edge);
  const double gauss = std::exp(-0.6931471805599453 * dx * dx);
  return b.absorbance * (kBandLorentz * lorentz + (1.0 - kBandLorentz) * gauss);
}

}  // namespace

SampleSpectrum::SampleSpectrum(std::int32_t detectorKind, BeamSample sample)
    : m_bPhotonDetector(detectorKind == 1),
      m_eSample(sample),
      m_dLowEdge(detectorKind == 1 ? 620.0 : 480.0),
      m_dHighEdge(kFilterEnd) {}

double SampleSpectrum::Response(double nu) const {
  if (nu <= m_dLowEdge || nu >= m_dHighEdge) return 0.0;
  const double source = nu * nu * nu / std::expm1(kSecondRadiation * nu / kSourceKelvin);
  const double u = (nu - 1900.0) / 2600.0;
  const double beamsplitter = 0.92 - 0.30 * u * u;
  double detector;
  double edges;
  if (m_bPhotonDetector) {
    detector = nu / 2000.0;  // photon detector: response grows with wavenumber
    edges = Step(nu, 620.0, 820.0);
  } else {
    detector = 1.0;  // thermal detector: flat
    edges = Step(nu, 480.0, 700.0);
  }
  edges *= 1.0 - Step(nu, kFilterStart, kFilterEnd);
  // Scaled to about 1 at the maximum (the instrument gain sets the counts).
  return 1.0e-9 * source * beamsplitter * detector * edges;
}

double SampleSpectrum::PolystyreneAbsorbance(double nu) {
  double a = 0.0;
  for (const Band& b : kPolystyrene) a += BandProfile(b, nu);
  return a;
}

std::span<const double> SampleSpectrum::CertifiedPolystyreneBands() {
  return std::span<const double>(kCertified);
}

double SampleSpectrum::AtmosphereOpticalDepth(double nu) {
  const std::vector<Line>& lines = AirLines();
  auto it = std::lower_bound(lines.begin(), lines.end(), nu - kLineWindow,
                             [](const Line& l, double v) { return l.nu < v; });
  double tau = 0.0;
  for (; it != lines.end() && it->nu < nu + kLineWindow; ++it) tau += LineProfile(*it, nu);
  return tau;
}

void SampleSpectrum::Fill(double first, double step, std::size_t count, double* out) const {
  if (count == 0 || out == nullptr || !(step > 0.0)) return;
  // Optical depth (natural) of air plus sample, accumulated band by band
  // over each band's window only; out[] holds it until the last pass.
  std::fill(out, out + count, 0.0);
  auto range = [&](double lo, double hi, std::size_t& i0, std::size_t& i1) {
    const double a = std::ceil((lo - first) / step);
    const double b = std::floor((hi - first) / step);
    const double last = static_cast<double>(count - 1);
    if (b < 0.0 || a > last || a > b) {
      i0 = 1;
      i1 = 0;
      return;
    }
    i0 = static_cast<std::size_t>(std::max(a, 0.0));
    i1 = static_cast<std::size_t>(std::min(b, last));
  };
  for (const Line& l : AirLines()) {
    std::size_t i0, i1;
    range(l.nu - kLineWindow, l.nu + kLineWindow, i0, i1);
    for (std::size_t i = i0; i <= i1 && i0 <= i1; ++i)
      out[i] += LineProfile(l, first + step * static_cast<double>(i));
  }
  if (m_eSample == BeamSample::Polystyrene) {
    const double ln10 = 2.302585092994046;
    for (const Band& b : kPolystyrene) {
      std::size_t i0, i1;
      range(b.nu - kBandWindow * b.hwhm, b.nu + kBandWindow * b.hwhm, i0, i1);
      for (std::size_t i = i0; i <= i1 && i0 <= i1; ++i)
        out[i] += ln10 * BandProfile(b, first + step * static_cast<double>(i));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double nu = first + step * static_cast<double>(i);
    const double r = Response(nu);
    out[i] = r > 0.0 ? r * std::exp(-out[i]) : 0.0;
  }
}

}  // namespace nalto
