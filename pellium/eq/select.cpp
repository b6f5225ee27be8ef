// The editor's one-step actions: a line switched off or on by its name, the
// other line made active, a point sent home, and the double click.
#include <QMouseEvent>

#include <algorithm>

#include "pellium/eq/curve.h"
#include "pellium/eq/detail.h"

namespace pellium {

void EqCurve::mouseDoubleClickEvent(QMouseEvent* e) {
  eq::detail::guarded("double click", [&] {
    const QPointF p = e->position();
    if (e->button() == Qt::LeftButton) {
      // The first press of this double click took the other line: the
      // second one is an ordinary press on it, never a home.
      if (_switched) {
        _press_at(p, Qt::LeftButton);
        return;
      }
      _finish(p);
      for (const auto& [which, rect] : _chips())
        if (rect.contains(p)) {
          _toggle(which);
          return;
        }
      _home(p);
    } else if (e->button() == Qt::RightButton) {
      if (!_busy()) _home(p);
    }
  });
}

void EqCurve::_toggle(const QString& which) {
  const bool was_shown = _shown.contains(which);
  if (was_shown && _shown.size() == 1) return;
  _end_gesture();
  if (was_shown) {
    _shown.removeAll(which);
  } else {
    _shown = eq::detail::in_order(_shown + QStringList{which});
  }
  const bool switched = !_shown.contains(_active);
  if (switched) _active = _shown.front();
  update();
  emit visible(shown());
  if (switched) emit selected(_active);
}

void EqCurve::_select(const QString& which) {
  if (which == _active || !_shown.contains(which)) return;
  _end_gesture();
  _active = which;
  update();
  emit selected(which);
}

void EqCurve::_home(QPointF pos) {
  std::optional<int> i = _point_at(pos, _active);
  if (!i && _on_line(pos, _active)) i = _nearest(pos);
  if (!i) return;
  EqPoints& pts = _pts();
  const auto k = static_cast<std::size_t>(*i);
  const auto [lo, hi] = eq_span(*i, pts);
  double u = pts[k].u;
  if (lo <= hi) u = std::min(hi, std::max(lo, EQ_HOME[k]));
  const EqPoint home{u, 1.0};
  if (pts[k] == home) return;
  pts[k] = home;
  _look(pos);
  update();
  emit changed(_active, points(), true);
}

}  // namespace pellium
