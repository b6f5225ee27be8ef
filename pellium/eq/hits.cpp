// Hit tests: what lies under the mouse. Queries only: nothing here changes
// the editor, repaints or sends a signal.
#include <QFont>
#include <QFontMetricsF>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "pellium/eq/curve.h"
#include "pellium/eq/detail.h"

namespace pellium {

namespace {
// Infinity means no hit: _line_dist returns it for a hidden line, for a place beyond the plot's
// ends and for distances above _NEAR_LINE, and _on_line and _probe test for it. _probe settles the
// line first and then looks for a point on it; presses and hovering both act on its answer. The
// tests use the same geometry as the painting, and _chips works out its rectangles anew on each
// call, so they follow the widget's size and font.
constexpr double INF = std::numeric_limits<double>::infinity();
}

std::vector<std::pair<QString, QRectF>> EqCurve::_chips() const {
  const QRectF r = _plot();
  QFont f = font();
  f.setPixelSize(compact ? 10 : 11);
  const QFontMetricsF fm(f);
  const double top = height() - (compact ? 19.0 : 21.0);
  std::vector<std::pair<QString, QRectF>> out;
  double x = r.left();
  for (auto k : eq::CURVES) {
    // The width is 20 pixels for the colour stroke, then the text, then 8 to spare. The font size
    // must match the one in _paint or the text would not fit. A text 40 wide gives a chip of 68,
    // and the next one starts 72 further right.
    const double w = 20.0 + fm.horizontalAdvance(eq::text_of(compact ? eq::SHORT : eq::NAMES, eq::key(k))) + 8.0;
    out.emplace_back(eq::key(k), QRectF(x, top, w, 15.0));
    x += w + 4.0;
  }
  return out;
}

std::optional<int> EqCurve::_point_at(QPointF pos, const QString& which, double near) const {
  const QRectF r = _plot();
  const EqPoints& pts = _curves.at(which);
  std::optional<int> best;
  double best_d = near;
  for (int i = 0; i < EQ_POINTS; ++i) {
    const auto& pt = pts[static_cast<std::size_t>(i)];
    const double d = std::hypot(pos.x() - _x(pt.u, r), pos.y() - _y(pt.gain, r));
    // The comparison is strict, so a point exactly at `near` is missed and the lower index wins a
    // tie.
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

double EqCurve::_line_dist(QPointF pos, const QString& which) const {
  const QRectF r = _plot();
  if (!_shown.contains(which)) return INF;
  const double u = _u(pos.x(), r);
  // Places up to 2 % of the width past either end still count, so the line's ends are easy to
  // reach.
  if (u < -0.02 || u > 1.02) return INF;
  constexpr int reach = static_cast<int>(eq::_NEAR_LINE);
  std::array<double, 2 * reach + 1> xs{}, us{};
  // The line is sampled at each whole pixel to both sides, because on a steep slope its nearest
  // part lies beside the mouse rather than straight above or below.
  for (int k = -reach; k <= reach; ++k) {
    const auto j = static_cast<std::size_t>(k + reach);
    xs[j] = pos.x() + k;
    // Only the axis fraction is held to 0..1, not the pixel, so past an end the line is measured
    // as if it ran on flat.
    us[j] = eq::detail::clamp01((xs[j] - r.left()) / std::max(1.0, r.width()));
  }
  const std::vector<double> gs = eq_gain(_curves.at(which), us);
  const double lmin = eq::_log_min(), lmax = eq::_log_max();
  double d = INF;
  for (std::size_t j = 0; j < xs.size(); ++j) {
    const double y = r.top() + (lmax - std::log2(gs[j])) / (lmax - lmin) * r.height();
    d = std::min(d, std::hypot(pos.x() - xs[j], pos.y() - y));
  }
  return d <= eq::_NEAR_LINE ? d : INF;
}

bool EqCurve::_on_line(QPointF pos, const QString& which) const { return _line_dist(pos, which) < INF; }

EqCurve::Probe EqCurve::_probe(QPointF pos) const {
  const double da = _line_dist(pos, _active);
  const double d_other = _line_dist(pos, _other());
  // Away from both lines, a point of the active line can still be hit within _NEAR_POINT; the
  // other line's points cannot.
  if (da == INF && d_other == INF) {
    const auto i = _point_at(pos, _active, eq::_NEAR_POINT);
    if (i) return {_active, i};
    return {};
  }
  // The active line wins unless the other is closer by more than _TIE, which keeps the choice
  // steady where the lines cross.
  const QString which = da <= d_other + eq::_TIE ? _active : _other();
  return {which, _point_at(pos, which, eq::_ON_POINT)};
}

// Only the distance along the axis counts, whatever the height; the lower index wins a tie.
int EqCurve::_nearest(QPointF pos) const {
  const double u = _u(pos.x(), _plot());
  const EqPoints& pts = _pts();
  int best = 0;
  for (int i = 1; i < EQ_POINTS; ++i)
    if (std::abs(pts[static_cast<std::size_t>(i)].u - u) < std::abs(pts[static_cast<std::size_t>(best)].u - u))
      best = i;
  return best;
}

// Relies on the points being in ascending u. A point exactly at u counts as left: with points at
// 0.1, 0.4 and 0.7, u = 0.4 gives indices 1 and 2. Either side is empty when u lies beyond the
// outermost point.
std::pair<std::optional<int>, std::optional<int>> EqCurve::_neighbours(double u) const {
  const EqPoints& pts = _pts();
  std::optional<int> left, right;
  for (int i = 0; i < EQ_POINTS; ++i) {
    const double p = pts[static_cast<std::size_t>(i)].u;
    if (p <= u) left = i;
    if (p > u && !right) right = i;
  }
  return {left, right};
}

}  // namespace pellium
