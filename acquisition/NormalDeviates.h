#pragma once
#include <cmath>
#include <cstdint>

namespace nalto {

// Uniform and standard normal deviates drawn from a 64-bit generator. The
// generator derives from this class and supplies `std::uint64_t Next()`;
// the deviates are the same bits whatever the generator's own kind.
template <class Generator>
class NormalDeviates {
 public:
  // Uniform in (0, 1].
  double Uniform() {
    const std::uint64_t bits = static_cast<Generator*>(this)->Next();
    return (static_cast<double>(bits >> 11) + 1.0) * (1.0 / 9007199254740992.0);
  }
  // Standard normal, Box-Muller with both values of a pair used.
  double Gauss() {
    if (m_bHave) {
      m_bHave = false;
      return m_dSpare;
    }
    constexpr double kTwoPi = 2.0 * 3.14159265358979323846;
    const double r = std::sqrt(-2.0 * std::log(Uniform()));
    const double a = kTwoPi * Uniform();
    m_dSpare = r * std::sin(a);
    m_bHave = true;
    return r * std::cos(a);
  }

 private:
  bool m_bHave = false;
  double m_dSpare = 0.0;
};

}  // namespace nalto
