// The editor's construction, its state and its public getters and setters.
#include "pellium/eq/curve.h"

#include "pellium/eq/detail.h"

#include <stdexcept>
#include <string>

namespace pellium {

namespace eq {

QString text_of(const KeyTexts& table, const QString& which) {
  for (const auto& [k, text] : table)
    if (which == key(k)) return key(text);
  throw std::out_of_range("no equaliser line \"" + which.toStdString() + "\"");
}

}  // namespace eq

using eq::detail::in_order;
using eq::detail::is_line;

EqCurve::EqCurve(const Json& size_points, const Json& weight_points, bool compact_, const QString& active,
                 QWidget* parent, const QStringList& shown)
    : QWidget(parent), compact(compact_) {
  _curves[eq::key(eq::SIZE)] = eq_points(size_points);
  _curves[eq::key(eq::WEIGHT)] = eq_points(weight_points);
  // Set before _active, which is chosen from it. in_order gives both lines for an empty list, so
  // front() has an element.
  _shown = in_order(shown);
  _active = _shown.contains(active) ? active : _shown.front();
  setMouseTracking(true);
  if (compact)
    setMinimumSize(200, 100);
  else
    setMinimumSize(200, 218);
  setToolTip(eq::key(eq::TIP));
}

QSize EqCurve::sizeHint() const { return compact ? QSize(280, 112) : QSize(620, 318); }

QString EqCurve::_other() const { return _active == eq::key(eq::WEIGHT) ? eq::key(eq::SIZE) : eq::key(eq::WEIGHT); }

void EqCurve::set_active(const QString& which) {
  if (!is_line(which) || which == _active) return;
  _end_gesture();
  _active = which;
  if (!_shown.contains(which)) _shown = in_order(_shown + QStringList{which});
  update();
}

void EqCurve::set_shown(const QStringList& shown) {
  // Compared after ordering, so a list differing only in order or unknown keys changes nothing and
  // leaves a gesture running.
  const QStringList next = in_order(shown);
  if (next == _shown) return;
  _end_gesture();
  _shown = next;
  if (!_shown.contains(_active)) _active = _shown.front();
  update();
}

EqPoints EqCurve::points(const QString& which) const {
  const QString key = which.isEmpty() ? _active : which;
  auto it = _curves.find(key);
  if (it == _curves.end()) throw std::out_of_range("no equaliser line \"" + key.toStdString() + "\"");
  return it->second;
}

void EqCurve::set_points(const QString& which, const Json& points) {
  // Checked first because operator[] below would add an entry to _curves for an unknown key.
  if (!is_line(which)) throw std::invalid_argument("no equaliser line \"" + which.toStdString() + "\"");
  if (which == _active) _end_gesture();
  _curves[which] = eq_points(points);
  update();
}

void EqCurve::set_points(const QString& which, const EqPoints& points) {
  if (!is_line(which)) throw std::invalid_argument("no equaliser line \"" + which.toStdString() + "\"");
  // Gesture state refers to the active line's points, so a pull left running would go on from the
  // old ones. Replacing the other line leaves the gesture alone.
  if (which == _active) _end_gesture();
  _curves[which] = eq_points(std::span<const EqPoint>(points));
  update();
}

// Drops the state without sending changed, even when _edited is set, so a gesture cut short gets
// no final report from here. _chip and _switched keep their values.
void EqCurve::_end_gesture() {
  _grab.reset();
  _press.reset();
  _seg.reset();
  _sweep.reset();
  _mouse.reset();
  _hover.reset();
  _hover_line.reset();
  _hover_near.reset();
  _edited = false;
}

// Tests whether a value is present, not what it is, so a grabbed point with index 0 counts as
// busy.
bool EqCurve::_busy() const { return _grab || _sweep || _press || _seg; }

}  // namespace pellium
