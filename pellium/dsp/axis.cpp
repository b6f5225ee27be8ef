/*
 * Maps positions in 0..1 to hertz, ring counts and radii. ring_count and ring_param work over the
 * same RING_STEPS, so the position of a stop leads back to that stop. ring_steps builds its list
 * by the same rule as detail::make_ring_steps, so the two must change together.
 */
#include "pellium/dsp/axis.h"

#include <cmath>
#include <stdexcept>

#include "pellium/base/numbers.h"

namespace pellium {

double axis_freq(double u) { return 40.0 * std::pow(500.0, u); }

std::vector<double> axis_freq(const std::vector<double>& u) {
  std::vector<double> out(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) out[i] = axis_freq(u[i]);
  return out;
}

std::vector<int> ring_steps(int top) {
  if (top < 128 || (top & (top - 1)) != 0)
    throw std::invalid_argument("ring_steps: top must be a power of two of at least 128");
  std::vector<int> out;
  for (int n = MIN_RINGS; n < 128; ++n) out.push_back(n);
  // For a power of two this is the exponent: top 1024 gives 8, bit length 4, so 3 doublings with
  // steps 2, 4 and 8.
  int doublings = detail::bit_length(static_cast<unsigned>(top / 128)) - 1;
  for (int j = 0; j < doublings; ++j)
    for (int i = 0; i < 64; ++i) out.push_back(128 * (1 << j) + i * (1 << (j + 1)));
  out.push_back(top);
  return out;
}

int ring_count(double p) {
  // max/min in this order: a NaN fails both comparisons and ends at 0.0.
  p = p > 0.0 ? p : 0.0;
  p = p < 1.0 ? p : 1.0;
  auto index = round_half_even_int(p * static_cast<double>(RING_STEPS.size() - 1));
  return RING_STEPS[static_cast<std::size_t>(index)];
}

double ring_param(double n) {
  std::size_t best = 0;
  double best_d = std::fabs(RING_STEPS[0] - n);
  for (std::size_t j = 1; j < RING_STEPS.size(); ++j) {
    double d = std::fabs(RING_STEPS[j] - n);
    if (d < best_d) {
      best = j;
      best_d = d;
    }
  }
  return static_cast<double>(best) / static_cast<double>(RING_STEPS.size() - 1);
}

double default_radius(double u) {
  // The slopes 2, 1.5 and 0.35 / 0.6 are repeated as densities in _axis_of_gain and must stay
  // equal to them.
  if (u < 0.1) return 2.0 * u;
  if (u < 0.4) return 0.2 + 1.5 * (u - 0.1);
  return 0.65 + 0.35 * (u - 0.4) / 0.6;
}

}  // namespace pellium
