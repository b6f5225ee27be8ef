// The line pull: a press on the active line between its points takes the
// line at the pressed place once the mouse has moved far enough. A point that
// can go there without changing the line's shape is carried there and held;
// otherwise the points either side are lifted and slid together, so that the
// pressed place follows the mouse and nothing jumps at the take.
#include <algorithm>
#include <array>
#include <cmath>

#include "pellium/base/numbers.h"
#include "pellium/eq/curve.h"
#include "pellium/eq/detail.h"

namespace pellium {

namespace eq {
double _held_rate(double measured) { return measured > 0.2 ? measured : 1.0; }
}  // namespace eq

namespace {

constexpr std::size_t GRID = 513;

const std::array<double, GRID>& grid() {
  static const std::array<double, GRID> g = [] {
    std::array<double, GRID> a{};
    for (std::size_t k = 0; k < GRID; ++k) a[k] = static_cast<double>(k) / 512.0;
    return a;
  }();
  return g;
}

std::vector<double> log_line(const EqPoints& pts) {
  std::vector<double> v = eq_gain(pts, grid());
  for (double& x : v) x = std::log2(x);
  return v;
}

}  // namespace

std::optional<std::pair<int, double>> EqCurve::_carrier(double u, double tolerance) const {
  const EqPoints& pts = _pts();
  const std::vector<double> before = log_line(pts);
  const double g = eq_gain(pts, u);
  struct Best {
    double change, dist;
    int i;
  };
  std::optional<Best> best;
  const auto [left, right] = _neighbours(u);
  for (const auto& cand : {left, right}) {
    if (!cand) continue;
    const int i = *cand;
    const auto k = static_cast<std::size_t>(i);
    const auto [lo, hi] = eq_span(i, pts);
    if (!(lo <= u && u <= hi)) continue;
    EqPoints moved = pts;
    moved[k] = {u, g};
    const std::vector<double> after = log_line(moved);
    double change = 0.0;
    for (std::size_t j = 0; j < GRID; ++j) change = std::max(change, std::abs(after[j] - before[j]));
    const double rounded = round_to(change, 4), dist = std::abs(pts[k].u - u);
    if (change <= tolerance &&
        (!best || rounded < best->change || (rounded == best->change && dist < best->dist)))
      best = Best{rounded, dist, i};
  }
  if (!best) return std::nullopt;
  return std::pair{best->i, g};
}

void EqCurve::_take_line(QPointF pos) {
  const QRectF r = _plot();
  EqPoints& pts = _pts();
  const double u = eq::detail::clamp01(_u(pos.x(), r));
  const double octave = std::max(1.0, r.height()) / (eq::_log_max() - eq::_log_min());
  _press.reset();
  _hover_line.reset();
  _hover_near.reset();
  if (const auto found = _carrier(u, eq::_CARRY / octave)) {
    const auto [i, g] = *found;
    const EqPoint there{u, g};
    if (pts[static_cast<std::size_t>(i)] != there) {
      pts[static_cast<std::size_t>(i)] = there;
      _edited = true;
    }
    _grab = i;
    _hover = i;
    _grab_off = {u - _u(pos.x(), r), std::log2(g) - _log_gain(pos.y(), r)};
    return;
  }
  HeldStretch sg;
  const auto [left, right] = _neighbours(u);
  if (left) sg.idx.push_back(*left);
  if (right) sg.idx.push_back(*right);
  sg.here = std::log2(eq_gain(pts, u));
  const double step = sg.here > 0.0 ? -0.05 : 0.05;
  const auto [lo, hi] = eq_limits();
  EqPoints trial = pts;
  for (int i : sg.idx) {
    double& gain = trial[static_cast<std::size_t>(i)].gain;
    gain = std::min(hi, std::max(lo, gain * std::exp2(step)));
  }
  sg.rate = eq::_held_rate((std::log2(eq_gain(trial, u)) - sg.here) / step);
  sg.base = pts;
  sg.u = u;
  sg.mouse_u = _u(pos.x(), r);
  sg.off = sg.here - _log_gain(pos.y(), r);
  _seg = std::move(sg);
}

void EqCurve::_pull_stretch(QPointF pos, bool snap) {
  const QRectF r = _plot();
  const HeldStretch& sg = *_seg;
  double want = eq::detail::hold_log(_log_gain(pos.y(), r) + sg.off);
  if (snap && std::abs(want) < eq::_SNAP) want = 0.0;
  const double lift = (want - sg.here) / sg.rate;
  const double du = _u(pos.x(), r) - sg.mouse_u;
  EqPoints next = sg.base;
  std::vector<int> order = sg.idx;
  // The point in front of the movement goes first, so the one behind it
  // stops at EQ_GAP from where the front one ended up.
  if (du > 0.0) std::reverse(order.begin(), order.end());
  for (int i : order) {
    const auto k = static_cast<std::size_t>(i);
    const auto [lo, hi] = eq_span(i, next);
    if (lo <= hi) next[k].u = std::min(hi, std::max(lo, sg.base[k].u + du));
    next[k].gain = std::exp2(eq::detail::hold_log(std::log2(sg.base[k].gain) + lift));
  }
  if (next == _pts()) return;
  _pts() = next;
  _edited = true;
  update();
  emit changed(_active, points(), false);
}

}  // namespace pellium
