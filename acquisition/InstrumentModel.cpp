#include "InstrumentModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "NormalDeviates.h"
#include "RealFft.h"
#include "TraceOut.h"

namespace nalto {

namespace {

constexpr double kPi = 3.14159265358979323846;

// OPD grid of the interferogram table: 2^18 points 1/16384 cm apart, so the
// spectrum is sampled every 1/16 cm^-1 up to 8192 cm^-1 (twice the highest
// wavenumber with power) and the table repeats every 16 cm.
constexpr std::size_t kGridPoints = std::size_t{1} << 18;
constexpr double kGridPerCm = 16384.0;
constexpr double kGridStepNu = kGridPerCm / static_cast<double>(kGridPoints);
constexpr double kMaxOpd = 7.5;  // |OPD| a scan may reach, cm

// Band-limited interpolator on that grid: Kaiser-windowed sinc, 16 taps,
// tabulated at 1024 phases and interpolated linearly between them. The
// signal fills less than half the grid's Nyquist band, so the error is
// about 1e-6 of the signal.
constexpr int kTaps = 16;
constexpr int kTapPhases = 1024;
constexpr double kTapBeta = 12.0;

// Converter and analog front end.
constexpr double kIrOffset = 90000.0;       // IR reading far from the centerburst
constexpr double kIrCenterburst = -6.8e6;   // background centerburst reading
constexpr double kIrNoise = 120.0;          // IR noise, counts RMS, at noise level 1
constexpr double kLaserAmplitude = 2.02e6;  // analog laser amplitude, counts
constexpr double kLaserRipple = 0.012;      // its slow relative modulation
constexpr double kLaserRipplePeriod = 9100.0, kLaserRipplePhase = 0.4;
constexpr double kLaserOffset = 4000.0;  // analog laser offset, counts
constexpr double kLaserNoise = 400.0;    // laser noise, counts RMS, at noise level 1
constexpr double kAdcMax = 8388607.0;
constexpr double kAdcMin = -8388608.0;

// Optics: the laser comparator's zero crossings sit at x0 + j d (d half a
// laser wavelength), with x0 = kLaserPhase d; the beamsplitter dispersion
// phase is kDispersion2 u^2 + kDispersion3 u^3, u = (nu - 2200) / 1700.
constexpr double kLaserPhase = 0.37;
constexpr double kDispersion2 = 0.5;
constexpr double kDispersion3 = 1.0;

// Mechanics (times in IR sample periods, speeds relative to the nominal).
constexpr double kZpdPoints = 566.0;  // crossings before ZPD (plus margin, below)
constexpr double kSettle = 0.008;     // start transient, relative
constexpr double kSettleTime = 400.0;
constexpr double kRipple1 = 0.0025, kRipplePeriod1 = 3100.0, kRipplePhase1 = 0.7;
constexpr double kRipple2 = 0.0010, kRipplePeriod2 = 830.0, kRipplePhase2 = 2.1;
constexpr double kJitter = 4.0e-4;  // random speed jitter RMS at noise level 1
constexpr int kJitterTerms = 8;
constexpr double kJitterPeriod0 = 260.0, kJitterPeriodRatio = 1.55;
constexpr double kDecelLength = 600.0;  // turnaround: speed falls as a quarter cosine
constexpr double kEndSpeed = 0.15;      // relative speed at the last sample

// Side channel.
constexpr std::size_t kValueLatencyWords = 4;  // a value is sent two samples after its crossing
constexpr std::size_t kTailWords = 8;          // no value ends closer than this to the end

// Deterministic random numbers (xoshiro256**, seeded by splitmix64).
class Random : public NormalDeviates<Random> {
 public:
  Random(std::uint64_t seed, std::int32_t stream) {
    std::uint64_t x =
        seed ^ (0xD1B54A32D192ED03ull * (static_cast<std::uint64_t>(static_cast<std::uint32_t>(stream)) + 1));
    for (auto& s : m_s) s = SplitMix(x);
  }
  std::uint64_t Next() {
    const std::uint64_t result = Rotl(m_s[1] * 5, 7) * 9;
    const std::uint64_t t = m_s[1] << 17;
    m_s[2] ^= m_s[0];
    m_s[3] ^= m_s[1];
    m_s[1] ^= m_s[2];
    m_s[0] ^= m_s[3];
    m_s[2] ^= t;
    m_s[3] = Rotl(m_s[3], 45);
    return result;
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t SplitMix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t m_s[4];
};

double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 200; ++k) {
    const double f = x / (2.0 * k);
    term *= f * f;
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// Taps for phase p/kTapPhases: tap k weighs grid point i0 + k - 7 at
// distance k - 7 - f from the wanted position.
const std::vector<double>& Kernel() {
  static const std::vector<double> table = [] {
    std::vector<double> t(static_cast<std::size_t>(kTapPhases + 1) * kTaps);
    const double radius = kTaps / 2;
    const double norm = 1.0 / BesselI0(kTapBeta);
    for (int p = 0; p <= kTapPhases; ++p) {
      const double f = static_cast<double>(p) / kTapPhases;
      for (int k = 0; k < kTaps; ++k) {
        const double tau = (k - (kTaps / 2 - 1)) - f;
        const double s = tau == 0.0 ? 1.0 : std::sin(kPi * tau) / (kPi * tau);
        const double r = tau / radius;
        const double w = r * r < 1.0 ? BesselI0(kTapBeta * std::sqrt(1.0 - r * r)) * norm : 0.0;
        t[static_cast<std::size_t>(p) * kTaps + k] = s * w;
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

// The AC part of the interferogram, I(x) = sum over nu of B(nu) T(nu)
// cos(2 pi nu x + phi(nu)) dnu, on the OPD grid (index i <-> x = i / 16384
// cm, periodic in kGridPoints).
struct InstrumentModel::Table {
  std::vector<double> values;
  double peak = 0.0;  // largest value near ZPD

  double At(double opd) const {
    const std::vector<double>& kernel = Kernel();
    const double g = opd * kGridPerCm;
    const double gi = std::floor(g);
    const double f = g - gi;
    const double pf = f * kTapPhases;
    int pi = static_cast<int>(pf);
    if (pi >= kTapPhases) pi = kTapPhases - 1;
    const double w = pf - pi;
    const double* h0 = &kernel[static_cast<std::size_t>(pi) * kTaps];
    const double* h1 = h0 + kTaps;
    const std::uint64_t mask = kGridPoints - 1;
    const std::uint64_t base = static_cast<std::uint64_t>(static_cast<std::int64_t>(gi) - (kTaps / 2 - 1));
    double sum = 0.0;
    for (int k = 0; k < kTaps; ++k) {
      const double h = h0[k] + w * (h1[k] - h0[k]);
      sum += h * values[(base + static_cast<std::uint64_t>(k)) & mask];
    }
    return sum;
  }
};

namespace {

std::shared_ptr<const InstrumentModel::Table> BuildTable(std::int32_t detectorKind, BeamSample sample) {
  auto table = std::make_shared<InstrumentModel::Table>();
  const SampleSpectrum spectrum(detectorKind, sample);
  const std::size_t half = kGridPoints / 2;

  // Hermitian spectrum X[j] of the real interferogram, in the packed layout
  // of RealFft (bin j at values[2j], values[2j+1]):
  // x[n] = sum_j X[j] e^(2 pi i j n / N) = I(n / 16384), j = 0 .. N-1 with
  // X[N-j] = conj(X[j]). The band lies within 0 < j < N/2, so the DC and
  // Nyquist terms are 0.
  const std::size_t j0 =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(spectrum.LowEdge() / kGridStepNu)));
  const std::size_t j1 =
      std::min(half - 1, static_cast<std::size_t>(std::ceil(spectrum.HighEdge() / kGridStepNu)));
  std::vector<double> power(j1 - j0 + 1);
  spectrum.Fill(static_cast<double>(j0) * kGridStepNu, kGridStepNu, power.size(), power.data());
  table->values.assign(kGridPoints, 0.0);
  for (std::size_t j = j0; j <= j1; ++j) {
    const double nu = static_cast<double>(j) * kGridStepNu;
    const double u = (nu - 2200.0) / 1700.0;
    const double phase = u * u * (kDispersion2 + kDispersion3 * u);
    const std::complex<double> bin = std::polar(0.5 * kGridStepNu * power[j - j0], phase);
    table->values[2 * j] = bin.real();
    table->values[2 * j + 1] = bin.imag();
  }
  // The interferogram itself, in place (the transform only fails when its
  // work area cannot be allocated).
  RealFft fft(static_cast<std::int32_t>(kGridPoints));
  if (!fft.Inverse(table->values.data(), static_cast<std::int32_t>(kGridPoints))) throw std::bad_alloc();

  // The centerburst maximum: best grid point near ZPD, refined.
  std::int64_t best = 0;
  for (std::int64_t i = -256; i <= 256; ++i) {
    const double v = table->values[static_cast<std::uint64_t>(i) & (kGridPoints - 1)];
    if (v > table->values[static_cast<std::uint64_t>(best) & (kGridPoints - 1)]) best = i;
  }
  double peak = -std::numeric_limits<double>::infinity();
  for (int s = -256; s <= 256; ++s)
    peak = std::max(peak, table->At((static_cast<double>(best) + s / 256.0) / kGridPerCm));
  table->peak = peak;
  return table;
}

// One table per (detector response, sample), built on first use.
std::shared_ptr<const InstrumentModel::Table> GetTable(std::int32_t detectorKind, BeamSample sample) {
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::shared_ptr<const InstrumentModel::Table>> cache;
  const int detector = detectorKind == 1 ? 1 : 2;
  const std::pair<int, int> key(detector, static_cast<int>(sample));
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  auto table = BuildTable(detector, sample);
  cache.emplace(key, table);
  return table;
}

bool Finite(double v) { return std::isfinite(v); }

}  // namespace

InstrumentModel::Config InstrumentModel::DefaultConfig(std::int32_t instrumentType,
                                                       std::int32_t detectorKind) {
  Config c;
  c.instrumentType = instrumentType;
  c.detectorKind = detectorKind;
  if (instrumentType == 8) {
    c.laserWavenumber = 7650.0;
    if (detectorKind == 1) {
      c.samplesPerFringe = 9.0;
      c.wordCount = 58515;
    } else {
      c.samplesPerFringe = 14.0;
      c.wordCount = 74001;
    }
  } else {
    // The emulated instrument's laser: offset 7636.98 and slope -0.47
    // per degree (stored as floats) at its 20 degree reading.
    c.laserWavenumber = static_cast<double>(-0.47f) * 20.0 + static_cast<double>(7636.98f);
    // 11.7 samples per fringe leaves the 58515-word block room for the
    // 4936 interferogram points the emulator's settings need (pad left,
    // phase points, pad right and the 4096 points of resolution 4).
    c.samplesPerFringe = 11.7;
    c.wordCount = 58515;
  }
  return c;
}

InstrumentModel::InstrumentModel(const Config& config) : m_sConfig(config) {
  if (m_sConfig.instrumentType == 8) {
    m_nPhases = 480;
    m_nLaserOffset = 2963;
  }
  if (!Validate()) return;
  m_pTable = GetTable(m_sConfig.detectorKind, m_sConfig.sample);
  m_dGain = (kIrOffset - kIrCenterburst) / GetTable(m_sConfig.detectorKind, BeamSample::None)->peak;
  Generate();
}

InstrumentModel::~InstrumentModel() = default;

bool InstrumentModel::Validate() {
  const Config& c = m_sConfig;
  const char* why = nullptr;
  if (c.instrumentType < 0 || c.instrumentType > 255)
    why = "instrument type out of range";
  else if (c.sample != BeamSample::None && c.sample != BeamSample::Polystyrene)
    why = "unknown sample";
  else if (!Finite(c.noiseLevel) || c.noiseLevel < 0.0 || c.noiseLevel > 100.0)
    why = "noise level must be 0..100";
  else if (!Finite(c.mirrorOffsetUm) || std::fabs(c.mirrorOffsetUm) > 100.0)
    why = "mirror offset must be within 100 um";
  else if (!Finite(c.laserWavenumber) || c.laserWavenumber < 4000.0 || c.laserWavenumber > 20000.0)
    why = "laser wavenumber must be 4000..20000";
  else if (!Finite(c.samplesPerFringe) || c.samplesPerFringe < 6.0 || c.samplesPerFringe > 64.0)
    why = "samples per fringe must be 6..64";
  else if (c.wordCount < 4096 || c.wordCount > 1000000)
    why = "word count must be 4096..1000000";
  if (why != nullptr) {
    TraceOut("Error: InstrumentModel: %s\n", why);
    return false;
  }
  // The scan must stay within the interferogram table.
  const double d = 0.5 / c.laserWavenumber;
  const double start =
      kLaserPhase * d - (kZpdPoints + 128.0 / c.samplesPerFringe) * d - c.mirrorOffsetUm * 1e-4;
  const double span =
      (static_cast<double>(c.wordCount) / 2.0 + 1.0) * 2.0 * d / c.samplesPerFringe * (1.0 + 0.02);
  if (start < -kMaxOpd || start + span > kMaxOpd) {
    TraceOut("Error: InstrumentModel: %s\n", "scan longer than the interferogram table");
    return false;
  }
  return true;
}

double InstrumentModel::DcLevel() const { return kIrOffset; }

double InstrumentModel::IdealSignal(double opd) const {
  if (!m_pTable) return kIrOffset;
  return kIrOffset - m_dGain * m_pTable->At(opd);
}

double InstrumentModel::OpdAtTime(double t) const {
  if (m_vOpd.size() < 2 || !Finite(t)) return 0.0;
  const std::size_t last = m_vOpd.size() - 1;
  if (t <= 0.0) return m_vOpd[0] + m_vSpeed[0] * t;
  if (t >= static_cast<double>(last)) return m_vOpd[last] + m_vSpeed[last] * (t - static_cast<double>(last));
  const std::size_t n = static_cast<std::size_t>(t);
  const double s = t - static_cast<double>(n);
  const double s2 = s * s, s3 = s2 * s;
  return (2 * s3 - 3 * s2 + 1) * m_vOpd[n] + (s3 - 2 * s2 + s) * m_vSpeed[n] +
         (3 * s2 - 2 * s3) * m_vOpd[n + 1] + (s3 - s2) * m_vSpeed[n + 1];
}

// Time in [n, n + 1] at which the cubic Hermite mirror path reaches opd
// (x[n] <= opd <= x[n + 1]).
double InstrumentModel::SolveTime(double opd, std::size_t& n) const {
  const double x0 = m_vOpd[n], x1 = m_vOpd[n + 1], v0 = m_vSpeed[n], v1 = m_vSpeed[n + 1];
  double s = (x1 > x0) ? (opd - x0) / (x1 - x0) : 0.0;
  for (int it = 0; it < 8; ++it) {
    const double s2 = s * s, s3 = s2 * s;
    const double x =
        (2 * s3 - 3 * s2 + 1) * x0 + (s3 - 2 * s2 + s) * v0 + (3 * s2 - 2 * s3) * x1 + (s3 - s2) * v1;
    const double dx =
        (6 * s2 - 6 * s) * x0 + (3 * s2 - 4 * s + 1) * v0 + (6 * s - 6 * s2) * x1 + (3 * s2 - 2 * s) * v1;
    if (!(dx > 0.0)) break;
    const double step = (x - opd) / dx;
    s = std::clamp(s - step, 0.0, 1.0);
    if (std::fabs(step) < 1e-13) break;
  }
  return static_cast<double>(n) + s;
}

void InstrumentModel::Generate() {
  const Config& c = m_sConfig;
  const std::size_t words = static_cast<std::size_t>(c.wordCount);
  const std::size_t irSamples = (words + 1) / 2;  // the odd last word is an IR sample
  const std::size_t laserSamples = words / 2;
  const double d = 0.5 / c.laserWavenumber;  // OPD between laser crossings
  const double x0 = kLaserPhase * d;
  const double nominalSpeed = 2.0 * d / c.samplesPerFringe;  // OPD per sample period

  Random rnd(c.seed, c.scanIndex);
  const double noise = c.noiseLevel;

  // Mirror speed on the half-sample grid, then the position at every
  // sample time by Simpson's rule.
  const double lastTime = static_cast<double>(irSamples - 1);
  const double decelStart = lastTime - kDecelLength * (2.0 / kPi) * std::acos(kEndSpeed);
  // Each periodic term is a unit phasor (re, im) turned by its half-sample
  // angle at every step.
  struct Phasor {
    double re, im, stepRe, stepIm;
    double a, b;  // weights of the sine and cosine
    void Turn() {
      const double r = re * stepRe - im * stepIm;
      im = re * stepIm + im * stepRe;
      re = r;
    }
  };
  std::array<Phasor, kJitterTerms + 2> terms;
  auto phasor = [](double period, double phase, double a, double b) {
    return Phasor{std::cos(phase), std::sin(phase), std::cos(kPi / period), std::sin(kPi / period), a, b};
  };
  terms[0] = phasor(kRipplePeriod1, kRipplePhase1, kRipple1, 0.0);
  terms[1] = phasor(kRipplePeriod2, kRipplePhase2, kRipple2, 0.0);
  double period = kJitterPeriod0;
  const double jitterWeight = kJitter * noise * std::sqrt(1.0 / kJitterTerms);
  for (int i = 0; i < kJitterTerms; ++i) {
    const double a = rnd.Gauss() * jitterWeight;
    const double b = rnd.Gauss() * jitterWeight;
    terms[static_cast<std::size_t>(i) + 2] = phasor(period, 0.0, a, b);
    period *= kJitterPeriodRatio;
  }
  const std::size_t halfSteps = 2 * irSamples + 1;  // t = 0, 0.5, ..., irSamples
  std::vector<double> speed(halfSteps);
  const double settleStep = std::exp(-0.5 / kSettleTime);
  double settle = kSettle;
  for (std::size_t h = 0; h < halfSteps; ++h) {
    const double t = 0.5 * static_cast<double>(h);
    double rel = 1.0 - settle;
    for (Phasor& p : terms) {
      rel += p.a * p.im + p.b * p.re;
      p.Turn();
    }
    settle *= settleStep;
    if (t > decelStart) {
      const double u = std::min(1.0, (t - decelStart) / kDecelLength);
      rel *= std::cos(0.5 * kPi * u);
    }
    speed[h] = nominalSpeed * rel;
  }
  const double zpdCrossings = kZpdPoints + 128.0 / c.samplesPerFringe;
  m_vOpd.assign(irSamples + 1, 0.0);
  m_vSpeed.assign(irSamples + 1, 0.0);
  m_vOpd[0] = x0 - zpdCrossings * d - c.mirrorOffsetUm * 1e-4;
  for (std::size_t n = 0; n <= irSamples; ++n) {
    m_vSpeed[n] = speed[2 * n];
    if (n > 0) m_vOpd[n] = m_vOpd[n - 1] + (speed[2 * n - 2] + 4.0 * speed[2 * n - 1] + speed[2 * n]) / 6.0;
  }

  // ZPD.
  m_dZpdTime = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n = 0; n + 1 < m_vOpd.size(); ++n) {
    if (m_vOpd[n] <= 0.0 && m_vOpd[n + 1] > 0.0) {
      m_dZpdTime = SolveTime(0.0, n);
      break;
    }
  }

  // Laser crossings from the first one the counter can stamp to the last
  // sample time, as half-unit counter readings.
  const double lag = static_cast<double>(m_nLaserOffset - m_nPhases);  // fine units
  const double phases = static_cast<double>(m_nPhases);
  const double firstTime = lag / phases;
  std::vector<double> times;
  std::vector<std::int64_t> stamps;
  times.reserve(irSamples / 2);
  stamps.reserve(irSamples / 2);
  {
    double j = std::ceil((OpdAtTime(firstTime) - x0) / d);
    std::size_t n = static_cast<std::size_t>(firstTime);
    for (;; j += 1.0) {
      const double opd = x0 + j * d;
      while (n + 1 < irSamples && m_vOpd[n + 1] < opd) ++n;
      if (n + 1 >= irSamples) break;  // after the last sample
      const double t = SolveTime(opd, n);
      const std::int64_t r = static_cast<std::int64_t>(std::floor(2.0 * (phases * t - lag)));
      if (r < 0) continue;  // before the counter started
      if (!stamps.empty()) {
        const std::int64_t g = r - stamps.back();
        if (g < 0 || g > 0xFFFF) break;  // interval does not fit the stream
      } else if ((r >> 1) + (r & 1) > 0xFFFF) {
        break;  // first crossing too late for the start values
      }
      times.push_back(t);
      stamps.push_back(r);
    }
  }

  // Side-channel values and the words they go to.
  std::vector<std::uint8_t> low(words);
  for (std::size_t w = 0; w < words; ++w) low[w] = static_cast<std::uint8_t>(w & 1);
  std::size_t next = 0;  // first free word
  auto place = [&](std::uint32_t value, std::size_t available) {
    const std::size_t start = std::max(next, available);
    if (start + 4 + kTailWords > words) return false;
    for (int k = 0; k < 4; ++k) {
      const std::uint32_t nibble = (value >> (12 - 4 * k)) & 0xF;
      low[start + k] = static_cast<std::uint8_t>((nibble << 4) | 0x8 | ((start + k) & 1));
    }
    next = start + 4;
    return true;
  };
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const std::size_t available = 2 * (static_cast<std::size_t>(times[i]) + 1) + kValueLatencyWords;
    if (i == 0) {
      const std::uint32_t a = static_cast<std::uint32_t>(stamps[0] >> 1);
      const std::uint32_t b = a + static_cast<std::uint32_t>(stamps[0] & 1);
      if (!place(a, available) || !place(b, available)) break;
    } else if (!place(static_cast<std::uint32_t>(stamps[i] - stamps[i - 1]), available)) {
      break;
    }
    ++delivered;
  }
  m_vCrossingTimes.assign(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(delivered));
  m_vCrossingPositions.resize(delivered);
  for (std::size_t i = 0; i < delivered; ++i)
    m_vCrossingPositions[i] = static_cast<std::int32_t>((stamps[i] >> 1) + static_cast<std::int64_t>(lag));

  // Samples.
  auto toWord = [](double sample, std::uint8_t lowByte) {
    const double v = std::clamp(std::nearbyint(sample), kAdcMin, kAdcMax);
    const std::uint32_t s = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
    return static_cast<std::int32_t>((s << 8) | lowByte);
  };
  m_vWords.resize(words);
  const double irNoise = c.detectorNoise ? kIrNoise * noise : 0.0;
  const double laserNoise = kLaserNoise * noise;
  const double laserK = 2.0 * kPi * c.laserWavenumber;
  Phasor ripple = phasor(0.5 * kLaserRipplePeriod, kLaserRipplePhase, kLaserAmplitude * kLaserRipple, 0.0);
  for (std::size_t n = 0; n < irSamples; ++n) {
    const double x = m_vOpd[n];
    const double ir = kIrOffset - m_dGain * m_pTable->At(x) + irNoise * rnd.Gauss();
    m_vWords[2 * n] = toWord(ir, low[2 * n]);
    const double laserNoiseValue = laserNoise * rnd.Gauss();
    if (n < laserSamples) {
      const double amp = kLaserAmplitude + ripple.a * ripple.im;
      const double laser = amp * std::cos(laserK * (x - x0)) + kLaserOffset + laserNoiseValue;
      m_vWords[2 * n + 1] = toWord(laser, low[2 * n + 1]);
    }
    ripple.Turn();
  }
  m_nStatus = 0;
}

}  // namespace nalto
