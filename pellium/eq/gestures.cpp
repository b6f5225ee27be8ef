// The mouse gestures: what a press takes, the point drag and the sweep while
// the button is held, and the end of a gesture at the release, at a lost
// release (the next move without the button, the next press) and on hiding.
#include <QCursor>
#include <QHideEvent>
#include <QMouseEvent>

#include <algorithm>
#include <cmath>

#include "pellium/eq/curve.h"
#include "pellium/eq/detail.h"

namespace pellium {

// A left press that misses the name chips sets one of three states: _sweep on empty ground, _grab
// on a point, or _press on a line between points. Once the mouse has moved far enough, _take_line
// turns _press into _grab or _seg, and later moves go to the step method for whichever state is
// set. Steps that alter points emit changed with false, and _finish emits it once more with true
// if the gesture edited anything. The handlers themselves only unpack the event inside guarded.
void EqCurve::mousePressEvent(QMouseEvent* e) {
  eq::detail::guarded("press", [&] { _press_at(e->position(), e->button()); });
}

void EqCurve::mouseMoveEvent(QMouseEvent* e) {
  eq::detail::guarded("move", [&] { _move_to(e->position(), e->buttons(), e->modifiers()); });
}

void EqCurve::mouseReleaseEvent(QMouseEvent* e) {
  eq::detail::guarded("release", [&] {
    if (e->button() == Qt::LeftButton) _finish(e->position());
  });
}

void EqCurve::hideEvent(QHideEvent* e) {
  eq::detail::guarded("hide", [&] { _finish(); });
  QWidget::hideEvent(e);
}

void EqCurve::_press_at(QPointF pos, Qt::MouseButton button) {
  if (button == Qt::RightButton) {
    // A right click during a left-button gesture is ignored, so the point in hand is not sent home
    // under the mouse.
    if (!_busy()) _home(pos);
    return;
  }
  if (button != Qt::LeftButton) return;
  _finish(pos);
  _switched = false;
  for (const auto& [which, rect] : _chips())
    if (rect.contains(pos)) {
      _toggle(which);
      return;
    }
  const QRectF r = _plot();
  const Probe hit = _probe(pos);
  // hit.i counts along hit.which, so that line must become active before _pts() is indexed below.
  // _switched tells mouseDoubleClickEvent that the second press is an ordinary one.
  if (hit.which && *hit.which != _active) {
    _select(*hit.which);
    _switched = true;
  }
  if (!hit.which) {
    _sweep = pos;
    _mouse = pos;
    setCursor(Qt::CrossCursor);
  } else if (hit.i) {
    const EqPoint pt = _pts()[static_cast<std::size_t>(*hit.i)];
    _grab = hit.i;
    _hover = hit.i;
    // The offset from mouse to point is kept so that the point does not jump to the mouse. Pressed
    // at 0.48 with the point at 0.50, it is 0.02, and a move to 0.58 puts the point at 0.60.
    _grab_off = {pt.u - _u(pos.x(), r), std::log2(pt.gain) - _log_gain(pos.y(), r)};
    setCursor(Qt::ClosedHandCursor);
  } else {
    _press = pos;
    setCursor(Qt::ClosedHandCursor);
  }
  update();
}

void EqCurve::_move_to(QPointF pos, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods) {
  const bool snap = !(mods & Qt::ControlModifier);
  if (_busy() && !(buttons & Qt::LeftButton)) _finish(pos);
  if (_press) {
    const QPointF d = pos - *_press;
    if (std::abs(d.x()) + std::abs(d.y()) < eq::_PULL) return;
    // The line is taken at the pressed place, not the current one. Control then falls through to
    // the _seg or _grab branch, so this same move already covers the distance since the press.
    _take_line(*_press);
  }
  if (_seg) {
    _pull_stretch(pos, snap);
    return;
  }
  if (_grab) {
    _drag_step(pos, snap);
    return;
  }
  if (_sweep) {
    _sweep_step(pos, snap);
    return;
  }
  _look(pos);
}

void EqCurve::_drag_step(QPointF pos, bool snap) {
  const QRectF r = _plot();
  const auto i = static_cast<std::size_t>(*_grab);
  EqPoints& pts = _pts();
  const auto [lo, hi] = eq_span(*_grab, pts);
  double u = pts[i].u;
  // When eq_span leaves no room (lo above hi), the point keeps its place and only its gain follows
  // the mouse.
  if (lo <= hi) u = std::min(hi, std::max(lo, _u(pos.x(), r) + _grab_off.first));
  const double lg = eq::detail::hold_log(_log_gain(pos.y(), r) + _grab_off.second);
  const double g = snap && std::abs(lg) < eq::_SNAP ? 1.0 : std::exp2(lg);
  const EqPoint next{u, g};
  if (next == pts[i]) return;
  pts[i] = next;
  _edited = true;
  update();
  emit changed(_active, points(), false);
}

void EqCurve::_sweep_step(QPointF pos, bool snap) {
  const QRectF r = _plot();
  const QPointF a = *_sweep;
  const double ua = _u(a.x(), r), ub = _u(pos.x(), r);
  bool moved = false;
  // A purely vertical move changes no gain, and the interpolation below would divide by zero.
  if (ua != ub) {
    const double lo = std::min(ua, ub), hi = std::max(ua, ub);
    for (EqPoint& pt : _pts()) {
      if (pt.u < lo || pt.u > hi) continue;
      // The gain is read off the straight stroke between the last two mouse positions, so a fast
      // sweep skips no point. From u 0.2, y 100 to u 0.4, y 140, a point at 0.3 gets y 120.
      const double y = a.y() + (pos.y() - a.y()) * (pt.u - ua) / (ub - ua);
      const double g = _gain(y, r, snap);
      if (g != pt.gain) {
        pt.gain = g;
        moved = true;
      }
    }
  }
  _sweep = pos;
  _mouse = pos;
  update();
  if (moved) {
    _edited = true;
    emit changed(_active, points(), false);
  }
}

void EqCurve::_finish(std::optional<QPointF> pos) {
  if (!_busy()) return;
  // Copied before _end_gesture() so that the result does not depend on what that call does to the
  // flag. The signal goes out last, when the gesture is already over for its receivers.
  const bool edited = _edited;
  _end_gesture();
  if (pos)
    _look(*pos);
  else
    setCursor(Qt::ArrowCursor);
  update();
  if (edited) emit changed(_active, points(), true);
}

}  // namespace pellium
