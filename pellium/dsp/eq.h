#pragma once
// The equaliser lines.
//
// A line is twelve points [u, gain] over the frequency axis, four in each of
// the bass, mid and treble ranges. The size line (settings key "eq") shapes
// the radial layout of the rings, the weight line ("weq") multiplies each
// ring's loudness. Every line handed out here is a new value owned by the
// caller, and meets these rules: point i lies in its own range
// (EQ_RANGES[i / 4], ends included), places rise by at least EQ_GAP (to
// 1e-9), gains lie in EQ_MIN..EQ_MAX.
//
// All functions are pure and may be called from any thread.

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pellium/base/json.h"
#include "pellium/dsp/axis_table.h"
#include "pellium/dsp/constants.h"

namespace pellium {

struct EqPoint {
  double u = 0.0;     // place on the axis, 0..1
  double gain = 1.0;  // EQ_MIN..EQ_MAX
  friend bool operator==(const EqPoint&, const EqPoint&) = default;
};

// One equaliser line.
using EqPoints = std::array<EqPoint, EQ_POINTS>;

// The level line: every point at its home place with gain 1.
inline constexpr EqPoints EQ_DEFAULT = [] {
  EqPoints p{};
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = {EQ_HOME[k], 1.0};
  return p;
}();

// (EQ_MIN, EQ_MAX).
std::pair<double, double> eq_limits();

// The lowest and highest place point i (0..11) may take: its range, narrowed
// to EQ_GAP from its neighbours when a line is given. Another i raises
// std::invalid_argument.
std::pair<double, double> eq_span(int i);
std::pair<double, double> eq_span(int i, std::span<const EqPoint> points);

// Any stored value made into a valid line; never fails. A JSON array of
// [u, gain] arrays that already forms a valid line is kept (places held to
// 0..1, gains to the limits); anything else usable is repaired by laying the
// points at their home places on the curve through what can be read; nothing
// usable gives a copy of EQ_DEFAULT.
EqPoints eq_points(const Json& value);
// The same for a sequence of pairs a caller already holds.
EqPoints eq_points(std::span<const EqPoint> value);

// The stored form of a line: a JSON array of twelve [u, gain] arrays of reals.
Json eq_to_json(const EqPoints& points);

// The size line for three size sliders (0..1 each; 0.5 is x1): the sliders'
// three-point size curve over the base sizes' curve, held to the limits.
EqPoints eq_from_sliders(double bass, double mid, double treble);

// The smooth gain curve through a line's points (at least one point, places
// strictly rising, gains above 0; an empty line raises std::invalid_argument):
// a cubic on the log2 gain scale between neighbouring points, level beyond the
// first and the last, held to the limits.
double eq_gain(std::span<const EqPoint> points, double u);
std::vector<double> eq_gain(std::span<const EqPoint> points, std::span<const double> u);

// Geometric mean gain of the curve over "Bass", "Mid" and "Treble".
std::array<double, 3> eq_range_gains(std::span<const EqPoint> points);

// Multiplier of ring k of nb at its centre (k + 0.5) / nb, from the line made
// valid by eq_points; an absent line is the level line.
std::vector<double> weight_curve(const std::optional<EqPoints>& points, int nb);
std::vector<double> weight_curve(const Json& points, int nb);

// The ring axis table of a size line: the base sizes SIZE_BASE times the line.
AxisTable axis_of_eq(std::span<const EqPoint> points);

}  // namespace pellium
