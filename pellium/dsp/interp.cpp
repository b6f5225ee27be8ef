#include "pellium/dsp/interp.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pellium {

double interp(double x, std::span<const double> xp, std::span<const double> fp) {
  if (xp.empty() || xp.size() != fp.size()) throw std::invalid_argument("interp: tables of unequal or zero length");
  const std::size_t n = xp.size();
  if (!(x >= xp[0])) return std::isnan(x) ? x : fp[0];
  if (x >= xp[n - 1]) return fp[n - 1];
  // j: the last abscissa <= x, so xp[j] <= x < xp[j + 1].
  const std::size_t j = static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
  const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  double v = slope * (x - xp[j]) + fp[j];
  if (std::isnan(v)) {
    // An infinite slope (neighbouring abscissae that differ by a rounding
    // speck): take the nearer end of the span instead.
    v = slope * (x - xp[j + 1]) + fp[j + 1];
    if (std::isnan(v) && fp[j] == fp[j + 1]) v = fp[j];
  }
  return v;
}

}  // namespace pellium
