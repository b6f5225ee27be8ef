// The plot's geometry: its rectangle, the mappings between pixels, axis
// fractions and gains, the gain grid and the drawn line of a curve.
#include <algorithm>
#include <cmath>

#include "pellium/eq/curve.h"
#include "pellium/eq/detail.h"

namespace pellium {

namespace eq {

// Gains sit on a base-2 logarithmic scale between the two limits from eq_limits(), so equal ratios
// take equal heights and the highest gain is at the top. _x and _u undo each other, as do _y and
// _log_gain; all take the rectangle as an argument, so drawing and mouse handling agree as long as
// both pass the current _plot(). _u and _log_gain may return values outside the plot, and callers
// hold them where needed.
double _log_min() { return std::log2(eq_limits().first); }
double _log_max() { return std::log2(eq_limits().second); }

// Both limits are added even when the table lacks them. The sort has to come before unique, which
// drops only neighbouring equals, such as a limit that is also in the table.
std::vector<double> _gain_ticks() {
  const auto [lo, hi] = eq_limits();
  std::vector<double> out;
  for (double g : _GAIN_TICKS)
    if (lo <= g && g <= hi) out.push_back(g);
  out.push_back(lo);
  out.push_back(hi);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace eq

QRectF EqCurve::_plot() const {
  const double w = width(), h = height();
  return compact ? QRectF(6.0, 18.0, w - 12.0, h - 42.0) : QRectF(46.0, 26.0, w - 60.0, h - 72.0);
}

double EqCurve::_x(double u, const QRectF& r) { return r.left() + u * r.width(); }

// The divisor is at least 1, so a widget too narrow for its margins cannot cause a division by
// zero. With left 46 and width 200, x = 96 gives 0.25.
double EqCurve::_u(double x, const QRectF& r) { return (x - r.left()) / std::max(1.0, r.width()); }

double EqCurve::_y(double g, const QRectF& r) {
  const double lmin = eq::_log_min(), lmax = eq::_log_max();
  return r.top() + (lmax - std::log2(g)) / (lmax - lmin) * r.height();
}

double EqCurve::_log_gain(double y, const QRectF& r) {
  const double lmin = eq::_log_min(), lmax = eq::_log_max();
  return lmax - (y - r.top()) / std::max(1.0, r.height()) * (lmax - lmin);
}

// Snapping compares logarithms, so the catch around gain 1 is equally wide above and below it on
// screen.
double EqCurve::_gain(double y, const QRectF& r, bool snap) {
  const double lg = eq::detail::hold_log(_log_gain(y, r));
  if (snap && std::abs(lg) < eq::_SNAP) return 1.0;
  return std::exp2(lg);
}

// One sample for every two pixels, so a plot 200 wide gets 100. At least two are made, which keeps
// n - 1 above zero.
EqCurve::Polyline EqCurve::_polyline(const QString& which, const QRectF& r) const {
  const double cols = std::floor(r.width() / 2.0);
  const std::size_t n = cols > 2.0 ? static_cast<std::size_t>(cols) : 2;
  std::vector<double> us(n);
  for (std::size_t k = 0; k < n; ++k) us[k] = static_cast<double>(k) / static_cast<double>(n - 1);
  const std::vector<double> gs = eq_gain(_curves.at(which), us);
  const double lmin = eq::_log_min(), lmax = eq::_log_max();
  Polyline line;
  line.xs.resize(n);
  line.ys.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    line.xs[k] = r.left() + us[k] * r.width();
    line.ys[k] = r.top() + (lmax - std::log2(gs[k])) / (lmax - lmin) * r.height();
  }
  return line;
}

QPainterPath EqCurve::_path(const std::vector<double>& xs, const std::vector<double>& ys) {
  QPainterPath path;
  if (xs.empty()) return path;
  path.moveTo(xs[0], ys[0]);
  for (std::size_t k = 1; k < xs.size() && k < ys.size(); ++k) path.lineTo(xs[k], ys[k]);
  return path;
}

}  // namespace pellium
