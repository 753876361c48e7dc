#include "RealFft.h"

#include <cmath>
#include <new>
#include <numbers>

#include <kissfft.hh>

namespace {

int Log2OfPowerOfTwo(std::int32_t v) {
  int k = 0;
  while ((std::int32_t{1} << k) < v) ++k;
  return k;
}

bool IsPowerOfTwo(std::int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

// The real transform of G points runs as a complex transform of H = G/2
// points over z[t] = x[2t] + i*x[2t+1], followed by the split step
//   E[k] = (Z[k] + conj(Z[H-k])) / 2      (transform of the even samples)
//   O[k] = (Z[k] - conj(Z[H-k])) / 2i     (transform of the odd samples)
//   X[k] = E[k] + W^k O[k],  X[H-k] = conj(E[k] - W^k O[k]),  W = e^(-2 pi i/G)
// with W^k precomputed for k = 0 .. H/2.
struct RealFft::SizePlan {
  explicit SizePlan(std::int32_t points)
      : half(points / 2), complexFft(static_cast<std::size_t>(points / 2), false) {
    const std::int32_t quarter = half / 2;
    split.resize(static_cast<std::size_t>(quarter) + 1);
    for (std::int32_t k = 0; k <= quarter; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(points);
      split[static_cast<std::size_t>(k)] = std::complex<double>(std::cos(angle), std::sin(angle));
    }
  }

  std::int32_t half;
  kissfft<double> complexFft;
  std::vector<std::complex<double>> split;
};

RealFft::RealFft(std::int32_t maxPoints) {
  std::int32_t cap = 2;
  while (cap < (std::int32_t{1} << kMaxLog2) && cap * 2 <= maxPoints) cap *= 2;
  try {
    m_scratch.resize(static_cast<std::size_t>(cap / 2));
    m_nMaxPoints = cap;
  } catch (const std::bad_alloc&) {
    m_nMaxPoints = 0;
  }
}

RealFft::~RealFft() = default;

std::size_t RealFft::WorkBytes() const { return m_scratch.size() * sizeof(std::complex<double>); }

bool RealFft::CanTake(std::int32_t points) const {
  return points >= 2 && IsPowerOfTwo(points) && points <= m_nMaxPoints;
}

bool RealFft::Plan(std::int32_t points) {
  if (!CanTake(points)) return false;
  if (points == 2) return true;  // done directly, no plan needed
  std::unique_ptr<SizePlan>& slot = m_plans[static_cast<std::size_t>(Log2OfPowerOfTwo(points))];
  if (slot) return true;
  try {
    slot = std::make_unique<SizePlan>(points);
  } catch (const std::bad_alloc&) {
    slot.reset();
    return false;
  }
  return true;
}

bool RealFft::Forward(double* data, std::int32_t points) {
  if (!data || !Plan(points)) return false;
  if (points == 2) {
    const double a = data[0];
    const double b = data[1];
    data[0] = a + b;
    data[1] = a - b;
    return true;
  }
  const SizePlan& plan = *m_plans[static_cast<std::size_t>(Log2OfPowerOfTwo(points))];
  const std::int32_t h = plan.half;
  std::complex<double>* z = m_scratch.data();
  // std::complex<double> is layout-compatible with double[2].
  plan.complexFft.transform(reinterpret_cast<const std::complex<double>*>(data), z);

  data[0] = z[0].real() + z[0].imag();
  data[1] = z[0].real() - z[0].imag();
  for (std::int32_t k = 1; 2 * k <= h; ++k) {
    const std::complex<double> zk = z[k];
    const std::complex<double> zc = std::conj(z[h - k]);
    const std::complex<double> even = 0.5 * (zk + zc);
    const std::complex<double> diff = 0.5 * (zk - zc);
    const std::complex<double> odd(diff.imag(), -diff.real());  // diff / i
    const std::complex<double> t = plan.split[static_cast<std::size_t>(k)] * odd;
    const std::complex<double> lo = even + t;
    data[2 * k] = lo.real();
    data[2 * k + 1] = lo.imag();
    if (2 * k != h) {
      const std::complex<double> hi = std::conj(even - t);
      data[2 * (h - k)] = hi.real();
      data[2 * (h - k) + 1] = hi.imag();
    }
  }
  return true;
}
