// The editor's painting: background, ranges, grids, the two lines, the active
// line's points, the line mark, the name chips and the read-out, in that
// order. Painting reads the state and changes nothing.
#include <QFont>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

#include "pellium/base/numbers.h"
#include "pellium/dsp/axis.h"
#include "pellium/eq/curve.h"
#include "pellium/eq/detail.h"
#include "pellium/render/output.h"

namespace pellium {

namespace {

// _paint draws from back to front, so each step may cover the ones before it. _draw_curve samples
// a line, draws it and returns the pixel distances along it; _point_colour uses those of the
// active line to give each point the colour of the line beneath it. The weight line is coloured by
// axis fraction, the size line by distance along its drawn length. _mark and _readout look at the
// gesture state first and fall back on the hover.
QColor rgb(QRgb v) { return QColor(v); }
QColor of(const std::array<int, 3>& c, int alpha = 255) { return QColor(c[0], c[1], c[2], alpha); }

const QColor BACKGROUND = rgb(0x17171a);

// The weight line's rainbow across the plot: 33 stops of the ring colours.
QLinearGradient rainbow(const QRectF& r, int alpha) {
  // The gradient spans the plot in widget pixels, so a given x has the same colour whatever the
  // line's shape or height.
  QLinearGradient g(r.left(), 0.0, r.right(), 0.0);
  for (int k = 0; k <= 32; ++k) g.setColorAt(k / 32.0, of(hue_rgb(k / 32.0), alpha));
  return g;
}

bool contains(const std::array<int, 3>& a, int v) { return std::find(a.begin(), a.end(), v) != a.end(); }

}  // namespace

namespace eq {

std::array<int, 3> size_colour(double s) {
  // t is 0 at both ends of the line and reaches 1 at _END from either, giving white ends and
  // LIGHT_BLUE between. Halfway into an end t is 0.5, so a component of 155 comes out as 205.
  const double t = std::min(1.0, std::max(0.0, std::min(s, 1.0 - s) / _END));
  std::array<int, 3> out{};
  for (std::size_t c = 0; c < 3; ++c)
    out[c] = static_cast<int>(round_half_even_int(255.0 + (LIGHT_BLUE[c] - 255.0) * t));
  return out;
}

QString freq_text(double hz) {
  // The unit is chosen before rounding: 1250 gives "1.25 kHz".
  if (hz >= 1000.0) return QString::fromStdString(format_fixed(hz / 1000.0, 2) + " kHz");
  return QString::fromStdString(format_fixed(hz, 0) + " Hz");
}

QString _gain_label(double g) { return QString::fromStdString("x" + format_general(g, 6)); }

QString _freq_label(int hz) { return hz >= 1000 ? QString::number(hz / 1000) + "k" : QString::number(hz); }

}  // namespace eq

void EqCurve::paintEvent(QPaintEvent*) {
  eq::detail::guarded("paint", [&] {
    // The painter lives inside the guarded body, so it is destroyed, and painting ended, even when
    // _paint throws.
    QPainter p(this);
    _paint(p);
  });
}

std::array<QString, 3> EqCurve::_range_labels() const {
  // The averages are matched to EQ_RANGES by index, so both must keep the same order.
  const auto gains = eq_range_gains(_pts());
  std::array<QString, 3> out;
  for (std::size_t k = 0; k < 3; ++k)
    out[k] = eq::key(EQ_RANGES[k].name) + "  x" + QString::fromStdString(format_fixed(gains[k], 2));
  return out;
}

std::optional<std::pair<QString, double>> EqCurve::_mark() const {
  const QRectF r = _plot();
  // Before the pull begins, the mark stays at the pressed place, however the mouse trembles.
  if (_press) return std::pair{_active, eq::detail::clamp01(_u(_press->x(), r))};
  if (_seg) {
    // front() needs a filled idx; _take_line puts the neighbours of the pressed place there.
    const auto k = static_cast<std::size_t>(_seg->idx.front());
    // The mark moves by as much as the first held point really moved, not by the mouse, so it
    // stops when the point does. Taken at 0.30 with that point going from 0.25 to 0.29, it stands
    // at 0.34.
    return std::pair{_active, eq::detail::clamp01(_seg->u + (_pts()[k].u - _seg->base[k].u))};
  }
  return _hover_line;
}

QString EqCurve::_readout() const {
  const QRectF r = _plot();
  const auto gain_text = [](double g) { return "   x" + QString::fromStdString(format_fixed(g, 2)); };
  if (_sweep && _mouse) {
    const double u = eq::detail::clamp01(_u(_mouse->x(), r));
    // A sweep reads out the mouse itself, held to the limits but without the snap to 1.
    return eq::freq_text(axis_freq(u)) + gain_text(_gain(_mouse->y(), r, false));
  }
  // A point in hand comes before a hovered one, and either comes before a mark on a line.
  if (const auto held = _grab ? _grab : _hover) {
    const EqPoint& pt = _pts()[static_cast<std::size_t>(*held)];
    return eq::freq_text(axis_freq(pt.u)) + gain_text(pt.gain);
  }
  if (const auto mark = _mark()) {
    // The gain is computed from the curve at the mark, so it is the line's value and not the
    // mouse's height.
    const double g = eq_gain(_curves.at(mark->first), mark->second);
    return eq::text_of(eq::SHORT, mark->first) + "   " + eq::freq_text(axis_freq(mark->second)) +
           gain_text(g);
  }
  // An empty text makes _paint leave the read-out away.
  return {};
}

void EqCurve::_paint(QPainter& p) const {
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = _plot();
  QFont f = font();
  f.setPixelSize(compact ? 10 : 11);
  p.setFont(f);
  const double w = width(), h = height();

  // Background.
  p.setPen(Qt::NoPen);
  p.setBrush(BACKGROUND);
  p.drawRoundedRect(QRectF(0.5, 0.5, w - 1.0, h - 1.0), 6.0, 6.0);

  // Ranges with the active line's average gain in each.
  const std::array<QString, 3> labels = _range_labels();
  for (int k = 0; k < 3; ++k) {
    const auto& range = EQ_RANGES[static_cast<std::size_t>(k)];
    const QRectF band(_x(range.lo, r), r.top(), (range.hi - range.lo) * r.width(), r.height());
    if (k == 1) p.fillRect(band, QColor(255, 255, 255, 7));
    // Separators stand at the left edge of the second and third range only, so none is drawn on
    // the plot's own border.
    if (k >= 1) {
      p.setPen(QPen(rgb(0x2c2c32), 1));
      p.drawLine(QPointF(band.left(), r.top()), QPointF(band.left(), r.bottom()));
    }
    p.setPen(rgb(0x9a9aa2));
    p.drawText(QRectF(band.left(), compact ? 2.0 : 6.0, band.width(), 16.0), Qt::AlignHCenter | Qt::AlignVCenter,
               labels[static_cast<std::size_t>(k)]);
  }

  // Gain grid.
  for (double g : eq::_gain_ticks()) {
    const double y = _y(g, r);
    // The line at gain 1, where the equaliser changes nothing, is drawn brighter than the rest.
    p.setPen(QPen(g == 1.0 ? rgb(0x4a4a52) : rgb(0x26262b), 1));
    p.drawLine(QPointF(r.left(), y), QPointF(r.right(), y));
    if (!compact) {
      p.setPen(rgb(0x77777f));
      p.drawText(QRectF(0.0, y - 8.0, r.left() - 6.0, 16.0), Qt::AlignRight | Qt::AlignVCenter, eq::_gain_label(g));
    }
  }

  // Frequency grid, full form only.
  if (!compact) {
    for (int hz : eq::_FREQ_TICKS) {
      // The axis is logarithmic from 40 Hz over a ratio of 500, so it ends at 20000 Hz. 40 Hz
      // lands at 0, 1000 Hz at about 0.52 and 20000 Hz at 1.
      const double x = _x(std::log(hz / 40.0) / std::log(500.0), r);
      p.setPen(QPen(rgb(0x26262b), 1));
      p.drawLine(QPointF(x, r.top()), QPointF(x, r.bottom()));
      if (std::find(eq::_FREQ_LABELS.begin(), eq::_FREQ_LABELS.end(), hz) != eq::_FREQ_LABELS.end()) {
        p.setPen(rgb(0x77777f));
        p.drawText(QRectF(x - 30.0, r.bottom() + 4.0, 60.0, 16.0), Qt::AlignHCenter | Qt::AlignTop,
                   eq::_freq_label(hz));
      }
    }
  }

  // The lines: the thin other one over the thick active one.
  const Lengths len = _draw_curve(p, _active, r, true);
  if (_shown.contains(_other())) _draw_curve(p, _other(), r, false);

  // The active line's points.
  const std::optional<int> in_hand = _grab ? _grab : _hover;
  for (int i = 0; i < EQ_POINTS; ++i) {
    const EqPoint& pt = _pts()[static_cast<std::size_t>(i)];
    const bool main = contains(EQ_MAIN, i);
    // A stretch being pulled can hold two points, and both are lit, unlike the single index in
    // in_hand.
    const bool held = _seg && std::find(_seg->idx.begin(), _seg->idx.end(), i) != _seg->idx.end();
    // An empty in_hand compares unequal to any index, so no separate test is needed.
    const bool lit = in_hand == i || held;
    // Points outside EQ_MAIN stay hidden until they matter: when lit, during a sweep, which may
    // move them, or when nearest to the mouse's place on the line.
    if (!(main || lit || _sweep || _hover_near == i)) continue;
    p.setPen(QPen(_point_colour(_active, pt.u, r, len), main || lit ? 2.0 : 1.5));
    p.setBrush(lit ? QColor(Qt::white) : BACKGROUND);
    double radius = compact ? 2.5 : 3.0;
    if (main || lit) radius = compact ? (lit ? 5.0 : 3.8) : (lit ? 6.0 : 4.5);
    p.drawEllipse(QPointF(_x(pt.u, r), _y(pt.gain, r)), radius, radius);
  }

  // The mark on a line.
  if (const auto mark = _mark()) {
    // Taking the gain from the curve keeps the mark exactly on the line, even when the mouse is a
    // few pixels off it.
    const double g = eq_gain(_curves.at(mark->first), mark->second);
    p.setPen(QPen(QColor(Qt::white), 1.5));
    p.setBrush(BACKGROUND);
    const double radius = compact ? 3.0 : 3.5;
    p.drawEllipse(QPointF(_x(mark->second, r), _y(g, r)), radius, radius);
  }

  // Name chips.
  for (const auto& [which, rect] : _chips()) {
    const bool on = _shown.contains(which);
    // The pen is cleared for each chip, since the text of the one before left its colour set and
    // would outline this background.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, on ? 30 : 0));
    p.drawRoundedRect(rect, 3.0, 3.0);
    const double y = rect.center().y();
    if (!on) {
      p.setPen(QPen(rgb(0x4a4a52), 2.0));
    } else if (which == eq::key(eq::WEIGHT)) {
      // The whole rainbow is squeezed into the chip's 12-pixel stroke, so nine stops are enough
      // here.
      QLinearGradient g(rect.left() + 4.0, 0.0, rect.left() + 16.0, 0.0);
      for (int k = 0; k <= 8; ++k) g.setColorAt(k / 8.0, of(hue_rgb(k / 8.0)));
      p.setPen(QPen(QBrush(g), 2.0));
    } else {
      p.setPen(QPen(of(eq::LIGHT_BLUE), 2.0));
    }
    p.drawLine(QPointF(rect.left() + 4.0, y), QPointF(rect.left() + 16.0, y));
    // Three brightness levels tell the active line, a line merely shown and a hidden one apart.
    p.setPen(which == _active ? rgb(0xe4e4e8) : on ? rgb(0xb4b4bc) : rgb(0x62626a));
    // The text starts 20 pixels in, the room _chips set aside for the stroke.
    p.drawText(QRectF(rect.left() + 20.0, rect.top(), rect.width() - 20.0, rect.height()),
               Qt::AlignLeft | Qt::AlignVCenter, eq::text_of(compact ? eq::SHORT : eq::NAMES, which));
  }

  // Read-out.
  const QString readout = _readout();
  if (!readout.isEmpty()) {
    p.setPen(rgb(0xe4e4e8));
    p.drawText(QRectF(r.left() + 4.0, r.bottom() - 18.0, r.width() - 8.0, 16.0), Qt::AlignRight | Qt::AlignVCenter,
               readout);
  }
}

EqCurve::Lengths EqCurve::_draw_curve(QPainter& p, const QString& which, const QRectF& r, bool solid) const {
  const Polyline line = _polyline(which, r);
  const std::size_t n = line.xs.size();
  const double width = solid ? (compact ? 2.4 : 3.0) : (compact ? 1.0 : 1.3);
  Lengths len;
  len.along.assign(n, 0.0);
  // along[k] is the pixel distance from the line's start to sample k; a step of 3 across and 4
  // down adds 5.
  for (std::size_t k = 0; k + 1 < n; ++k)
    len.along[k + 1] = len.along[k] + std::hypot(line.xs[k + 1] - line.xs[k], line.ys[k + 1] - line.ys[k]);
  // n - 1 is valid because _polyline returns at least two samples. The floor keeps the later
  // divisions by total away from zero.
  len.total = std::max(len.along[n - 1], 1e-9);
  const bool weight = which == eq::key(eq::WEIGHT);
  const QPainterPath path = _path(line.xs, line.ys);

  if (solid) {
    QLinearGradient fill(r.left(), 0.0, r.right(), 0.0);
    if (weight) {
      fill = rainbow(r, 46);
    } else {
      fill.setColorAt(0.0, of(eq::LIGHT_BLUE, 34));
      fill.setColorAt(1.0, of(eq::LIGHT_BLUE, 34));
    }
    // The fill is closed along gain 1 rather than the plot's bottom, so it shows boosts above that
    // level and cuts below it.
    const double base = _y(1.0, r);
    QPainterPath area = path;
    // The path ends at the right, so the right corner has to come first; the other order would
    // make the outline cross itself.
    area.lineTo(r.right(), base);
    area.lineTo(r.left(), base);
    area.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QBrush(fill));
    p.drawPath(area);
  }
  // Without this the fill's brush would still be set, and drawPath would also fill the open curve.
  p.setBrush(Qt::NoBrush);

  if (weight) {
    p.setPen(QPen(QBrush(rainbow(r, 255)), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
  } else {
    for (std::size_t k = 0; k + 1 < n; ++k) {
      // Each segment takes the colour at its middle, which is why this line is drawn piece by
      // piece. From 98 to 102 along a length of 200, s is 0.5. The round caps close the joints.
      const double s = (len.along[k] + len.along[k + 1]) / 2.0 / len.total;
      p.setPen(QPen(of(eq::size_colour(s)), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawLine(QPointF(line.xs[k], line.ys[k]), QPointF(line.xs[k + 1], line.ys[k + 1]));
    }
  }
  return len;
}

QColor EqCurve::_point_colour(const QString& which, double u, const QRectF&, const Lengths& len) const {
  if (which == eq::key(eq::WEIGHT)) return of(hue_rgb(u));
  const auto n = static_cast<std::int64_t>(len.along.size());
  // The samples are evenly spaced in u, so u times n - 1 gives the nearest one: with 101 samples,
  // 0.25 is sample 25. The clamp keeps the index within the array.
  const std::int64_t k = std::clamp<std::int64_t>(round_half_even_int(u * static_cast<double>(n - 1)), 0, n - 1);
  return of(eq::size_colour(len.along[static_cast<std::size_t>(k)] / len.total));
}

}  // namespace pellium
