#include "pellium/dsp/axis_table.h"

#include <stdexcept>

#include "pellium/dsp/constants.h"
#include "pellium/dsp/interp.h"

namespace pellium {

double _three_point_gain(double um, double bass, double mid, double treble) {
  if (um > 0.85) return treble;
  if (um > 0.5) return mid + (treble - mid) * (um - 0.5) / 0.35;
  if (um > 0.15) return bass + (mid - bass) * (um - 0.15) / 0.35;
  return bass;
}

std::vector<double> _three_point_gain(std::span<const double> um, double bass, double mid, double treble) {
  std::vector<double> out(um.size());
  for (std::size_t i = 0; i < um.size(); ++i) out[i] = _three_point_gain(um[i], bass, mid, treble);
  return out;
}

AxisTable _axis_of_gain(std::span<const double> gn) {
  if (gn.size() != _AXIS_CELLS.size()) throw std::invalid_argument("_axis_of_gain: needs one gain per axis cell (1000)");
  // Running radius of every cell edge: the default layout's density (the
  // slope of default_radius) times the gain.
  std::array<double, 1001> cum{};
  std::array<double, 1001> grid{};
  cum[0] = 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < gn.size(); ++i) {
    const double u = _AXIS_CELLS[i];
    const double den = u < 0.1 ? 2.0 : (u < 0.4 ? 1.5 : 0.5833333333333334);
    // Written so that a NaN gain counts as the floor too: a broken gain must
    // not break the table's order.
    const double g = gn[i] > 0.02 ? gn[i] : 0.02;
    sum += den * g / 1000;
    cum[i + 1] = sum;
  }
  for (std::size_t k = 0; k < grid.size(); ++k) grid[k] = static_cast<double>(k) / 1000;

  AxisTable out{};
  const double total = cum[1000];
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double want = total * static_cast<double>(i) / 255.0;
    double u = interp(want, cum, grid);
    u = u < 0.0 ? 0.0 : (u > 1.0 ? 1.0 : u);
    out[i] = static_cast<float>(u);
  }
  out[0] = 0.0f;
  out[255] = 1.0f;
  return out;
}

AxisTable axis_of_radius(double bass, double mid, double treble) {
  return _axis_of_gain(_three_point_gain(_AXIS_CELLS, bass, mid, treble));
}

}  // namespace pellium
