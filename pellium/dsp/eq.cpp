/*
 * Turns stored or edited points into valid equaliser lines and evaluates the smooth gain curve
 * through them. Both forms of eq_points filter pairs through keep_pair and end in repair, which
 * keeps a valid line or resamples what it got with eq_gain. The vector form of eq_gain does the
 * curve work for single values, range means, ring weights and the axis table. It takes logarithms
 * of gains and divides by distances between places, so lines that skip eq_points must already have
 * rising places and positive gains.
 */
#include "pellium/dsp/eq.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

namespace pellium {

namespace {

double hold(double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); }

// A text that reads as a decimal number ("1.5", " -2e-3 ", "+.5"), as the
// stored settings of older versions may hold numbers as texts.
std::optional<double> text_number(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return std::nullopt;
  s = s.substr(b, s.find_last_not_of(space) - b + 1);
  // from_chars accepts a leading minus but no plus, so the plus is cut off here. A minus after it
  // is refused, or "+-5" would read as -5.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  double v = 0.0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole trimmed text has to be used up, so "1.5x" is refused. Texts such as "inf" and "nan"
  // do parse and are dropped later by keep_pair.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> item_number(const Json& v) {
  if (v.is_number()) return v.as_double();
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_text()) return text_number(v.as_text());
  return std::nullopt;
}

// Steps shared by both forms of eq_points, once the items are read and held.
EqPoints repair(std::vector<EqPoint> kept) {
  bool valid = kept.size() == static_cast<std::size_t>(EQ_POINTS);
  for (std::size_t i = 0; valid && i < kept.size(); ++i) {
    auto [lo, hi] = eq_span(static_cast<int>(i));
    if (kept[i].u < lo || kept[i].u > hi) valid = false;
    // The slack of 1e-9 keeps a line whose points sit exactly EQ_GAP apart from failing through
    // rounding.
    if (i > 0 && kept[i].u - kept[i - 1].u < EQ_GAP - 1e-9) valid = false;
  }
  EqPoints out{};
  if (valid) {
    std::copy(kept.begin(), kept.end(), out.begin());
    return out;
  }
  // Read what there is as a curve: in axis order, dropping points nearer than
  // half the least gap to the last one kept, so the curve's places rise.
  std::stable_sort(kept.begin(), kept.end(), [](const EqPoint& a, const EqPoint& b) { return a.u < b.u; });
  std::vector<EqPoint> curve;
  for (const auto& p : kept)
    if (curve.empty() || p.u - curve.back().u >= EQ_GAP / 2) curve.push_back(p);
  if (curve.empty()) return EQ_DEFAULT;
  // The home places meet the range and gap rules themselves, so the result is a valid line
  // whatever shape the curve has.
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = {EQ_HOME[k], hold(eq_gain(curve, EQ_HOME[k]), EQ_MIN, EQ_MAX)};
  return out;
}

void keep_pair(std::vector<EqPoint>& kept, double u, double gain) {
  // This test must come before hold, which would turn a NaN into the lower limit and so invent a
  // point.
  if (!std::isfinite(u) || !std::isfinite(gain)) return;
  kept.push_back({hold(u, 0.0, 1.0), hold(gain, EQ_MIN, EQ_MAX)});
}

}  // namespace

std::pair<double, double> eq_limits() { return {EQ_MIN, EQ_MAX}; }

std::pair<double, double> eq_span(int i) {
  if (i < 0 || i >= EQ_POINTS) throw std::invalid_argument("eq_span: point index out of 0..11");
  // Integer division picks the range: point 5 gives 5 / 4 = 1, the Mid range.
  const auto& r = EQ_RANGES[static_cast<std::size_t>(i / EQ_PER_RANGE)];
  return {r.lo, r.hi};
}

std::pair<double, double> eq_span(int i, std::span<const EqPoint> points) {
  auto [lo, hi] = eq_span(i);
  const auto n = static_cast<int>(points.size());
  // A neighbour that the given line does not have narrows nothing. For point 4 of EQ_DEFAULT the
  // neighbours at 0.29 and 0.43 allow 0.30..0.42, and the Mid range raises the lower end to 0.325.
  if (i > 0 && i - 1 < n) lo = std::max(lo, points[static_cast<std::size_t>(i - 1)].u + EQ_GAP);
  if (i < n - 1) hi = std::min(hi, points[static_cast<std::size_t>(i + 1)].u - EQ_GAP);
  return {lo, hi};
}

EqPoints eq_points(const Json& value) {
  std::vector<EqPoint> kept;
  if (value.is_array()) {
    for (const Json& item : value.as_array()) {
      // An item that is no pair, or whose first two entries do not read as numbers, is skipped
      // alone; repair works with the rest. Entries after the second are ignored.
      if (!item.is_array() || item.size() < 2) continue;
      const auto& pair = item.as_array();
      auto u = item_number(pair[0]);
      auto g = item_number(pair[1]);
      if (u && g) keep_pair(kept, *u, *g);
    }
  }
  return repair(std::move(kept));
}

EqPoints eq_points(std::span<const EqPoint> value) {
  std::vector<EqPoint> kept;
  for (const auto& p : value) keep_pair(kept, p.u, p.gain);
  return repair(std::move(kept));
}

Json eq_to_json(const EqPoints& points) {
  Json::Array a;
  a.reserve(points.size());
  for (const auto& p : points) a.push_back(Json::array({p.u, p.gain}));
  return Json(std::move(a));
}

EqPoints eq_from_sliders(double bass, double mid, double treble) {
  // Slider positions 0, 0.5 and 1 give factors 0.25, 1 and 4, the same span as the gain limits.
  auto factor = [](double s) { return std::pow(4.0, 2.0 * s - 1.0); };
  const double fb = factor(bass), fm = factor(mid), ft = factor(treble);
  EqPoints out{};
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double u = EQ_HOME[k];
    // Dividing by the base curve cancels the multiplication in axis_of_eq. With the mid slider at
    // 0.5, the point at u = 0.5 gets 1 / 1.10007, about 0.909, and the base size brings it back to
    // 1.
    const double ratio =
        _three_point_gain(u, fb, fm, ft) / _three_point_gain(u, SIZE_BASE[0], SIZE_BASE[1], SIZE_BASE[2]);
    out[k] = {u, hold(ratio, EQ_MIN, EQ_MAX)};
  }
  return out;
}

std::vector<double> eq_gain(std::span<const EqPoint> points, std::span<const double> u) {
  const std::size_t n = points.size();
  if (n == 0) throw std::invalid_argument("eq_gain: a line needs at least one point");
  std::vector<double> out(u.size());
  // One point has no span to take a slope from, so the curve is level at its gain.
  if (n == 1) {
    std::fill(out.begin(), out.end(), std::exp2(std::log2(points[0].gain)));
    return out;
  }
  std::vector<double> x(n), y(n), h(n - 1), d(n - 1), m(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    x[j] = points[j].u;
    y[j] = std::log2(points[j].gain);
  }
  for (std::size_t j = 0; j + 1 < n; ++j) {
    h[j] = x[j + 1] - x[j];
    // Two equal places would make h zero here and spoil the slopes around them, hence the need for
    // strictly rising places.
    d[j] = (y[j + 1] - y[j]) / h[j];
  }
  // Inner slopes: the slope at x_j of the parabola through the point and its
  // two neighbours; the ends are flat.
  for (std::size_t j = 1; j + 1 < n; ++j) m[j] = (h[j] * d[j - 1] + h[j - 1] * d[j]) / (h[j - 1] + h[j]);

  const double lo = std::log2(EQ_MIN), hi = std::log2(EQ_MAX);
  for (std::size_t i = 0; i < u.size(); ++i) {
    // Holding the place to the outer points makes the curve level beyond them. The argument order
    // also sends a NaN to the first point.
    const double uc = std::min(x[n - 1], std::max(x[0], u[i]));
    // The span whose left point is the last place <= uc, held to the spans
    // there are: a place on an inner point starts the span to its right.
    auto count = static_cast<std::size_t>(std::upper_bound(x.begin(), x.end(), uc) - x.begin());
    std::size_t j = count == 0 ? 0 : count - 1;
    // At the last point count is n, so j is pulled back to the last span and t becomes 1, which
    // yields exactly that point's value.
    j = std::min(j, n - 2);
    const double t = (uc - x[j]) / h[j];
    const double t2 = t * t, t3 = t2 * t;
    // Cubic Hermite form: the value is y[j] at t = 0 and y[j + 1] at t = 1, with slopes m there,
    // so neighbouring spans join without a kink.
    const double val = (2 * t3 - 3 * t2 + 1) * y[j] + (t3 - 2 * t2 + t) * h[j] * m[j] + (3 * t2 - 2 * t3) * y[j + 1] +
                       (t3 - t2) * h[j] * m[j + 1];
    // The cubic can swing past its end points between them, so the limits are applied to the value
    // as well.
    out[i] = std::exp2(hold(val, lo, hi));
  }
  return out;
}

double eq_gain(std::span<const EqPoint> points, double u) { return eq_gain(points, std::span<const double>(&u, 1))[0]; }

std::array<double, 3> eq_range_gains(std::span<const EqPoint> points) {
  const auto g = eq_gain(points, _AXIS_CELLS);
  std::array<double, 3> out{};
  for (std::size_t r = 0; r < EQ_RANGES.size(); ++r) {
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < g.size(); ++i) {
      const double c = _AXIS_CELLS[i];
      if (c >= EQ_RANGES[r].lo && c < EQ_RANGES[r].hi) {
        // Averaging logarithms gives the geometric mean: gains 0.25 and 4 average to 1. The ranges
        // are half open, so no cell counts twice, and each range holds hundreds of cells, so count
        // is not zero.
        sum += std::log2(g[i]);
        ++count;
      }
    }
    out[r] = std::exp2(sum / count);
  }
  return out;
}

std::vector<double> weight_curve(const std::optional<EqPoints>& points, int nb) {
  const EqPoints line = points ? eq_points(*points) : EQ_DEFAULT;
  // A count of zero or less gives an empty result, and the division by nb is then not reached.
  std::vector<double> centres(static_cast<std::size_t>(std::max(nb, 0)));
  for (std::size_t k = 0; k < centres.size(); ++k) centres[k] = (static_cast<double>(k) + 0.5) / nb;
  return eq_gain(line, centres);
}

std::vector<double> weight_curve(const Json& points, int nb) { return weight_curve(std::optional<EqPoints>(eq_points(points)), nb); }

AxisTable axis_of_eq(std::span<const EqPoint> points) {
  // The line is used as given, without the repair that weight_curve applies, so it must already
  // suit eq_gain.
  auto g = _three_point_gain(_AXIS_CELLS, SIZE_BASE[0], SIZE_BASE[1], SIZE_BASE[2]);
  const auto e = eq_gain(points, _AXIS_CELLS);
  for (std::size_t i = 0; i < g.size(); ++i) g[i] *= e[i];
  return _axis_of_gain(g);
}

}  // namespace pellium
