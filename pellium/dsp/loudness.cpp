#include "pellium/dsp/loudness.h"

#include <cmath>

namespace pellium {

namespace {

// Squares, as held in double precision, of the corner frequencies of the A
// and B weighting curves: 20.6, 12194, 107.7, 737.9 and 158.5 Hz.
constexpr double F1SQ = 424.36000000000007;
constexpr double F4SQ = 148693636.0;
constexpr double F2SQ = 11599.29;
constexpr double F3SQ = 544496.4099999999;
constexpr double F5SQ = 25122.25;

}  // namespace

double loudness_weight(double fc, double ta) {
  const double f2 = fc * fc;
  const double shelf = f2 / (f2 + F1SQ) * F4SQ / (f2 + F4SQ);
  const double ra = shelf * f2 / std::sqrt((f2 + F2SQ) * (f2 + F3SQ));
  const double rb = shelf * fc / std::sqrt(f2 + F5SQ);
  return std::pow(rb, 2.0 * (1.0 - ta)) * std::pow(ra, 2.0 * ta) *
         std::pow(10.0, (0.17 * (1.0 - ta) + 2.0 * ta) / 10.0);
}

}  // namespace pellium
