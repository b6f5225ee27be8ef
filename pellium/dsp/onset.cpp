#include "pellium/dsp/onset.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace pellium {
namespace {

// ln 2 in two parts and the series of log((1 + s) / (1 - s)) (fdlibm's).
constexpr double LN2_HI = 6.93147180369123816490e-01;
constexpr double LN2_LO = 1.90821492927058770002e-10;
constexpr double LG1 = 6.666666666666735130e-01;
constexpr double LG2 = 3.999999999940941908e-01;
constexpr double LG3 = 2.857142874366239149e-01;
constexpr double LG4 = 2.222219843214978396e-01;
constexpr double LG5 = 1.818357216161805012e-01;
constexpr double LG6 = 1.531383769920937332e-01;
constexpr double LG7 = 1.479819860511658591e-01;

// Bits of sqrt(1/2): 1 + x is split as 2^k m with m in [sqrt(1/2), sqrt(2)).
constexpr std::uint64_t HALF_ROOT = 0x3fe6a09e667f3bcdULL;
constexpr std::uint64_t ONE = 0x3ff0000000000000ULL;
constexpr std::uint64_t MANTISSA = 0x000fffffffffffffULL;
// 2^52 as bits: a small whole number or'ed into its mantissa reads back as
// 2^52 plus that number, a conversion the vector units have.
constexpr std::uint64_t TWO_52 = 0x4330000000000000ULL;

// Every step is an add, multiply, divide or bit operation on one lane, so
// that a loop calling it stays vector code.
inline double log1p_lane(double x) {
  const double u = 1.0 + x;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(u) + (ONE - HALF_ROOT);
  const double k = (std::bit_cast<double>((bits >> 52) | TWO_52) - 4503599627370496.0) - 1023.0;
  const double m = std::bit_cast<double>((bits & MANTISSA) + HALF_ROOT);
  // What rounding 1 + x lost, as a share of u (x - (u - 1) is exact).
  const double c = (x - (u - 1.0)) / u;
  const double f = m - 1.0;
  const double hfsq = 0.5 * f * f;
  const double s = f / (2.0 + f);
  const double z = s * s;
  const double w = z * z;
  const double t1 = w * (LG2 + w * (LG4 + w * LG6));
  const double t2 = z * (LG1 + w * (LG3 + w * (LG5 + w * LG7)));
  const double r = t2 + t1;
  return s * (hfsq + r) + (k * LN2_LO + c) - hfsq + f + k * LN2_HI;
}

}  // namespace

double log1p_nonneg(double x) { return log1p_lane(x); }

void onset_magnitudes(std::span<const std::complex<double>> bins, double gain, std::span<double> out) {
  if (out.size() != bins.size())
    throw std::invalid_argument("onset magnitudes of " + std::to_string(bins.size()) + " bins into " +
                                std::to_string(out.size()));
  // A complex<double> is laid out as its real and imaginary parts.
  const double* z = reinterpret_cast<const double*>(bins.data());
  double* o = out.data();
  const std::size_t n = bins.size();
  for (std::size_t b = 0; b < n; ++b) {
    const double re = z[2 * b];
    const double im = z[2 * b + 1];
    o[b] = log1p_lane(gain * std::sqrt(re * re + im * im));
  }
}

}  // namespace pellium
