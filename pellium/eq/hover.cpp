// Hover: what the mouse is over while no gesture runs, the cursor, and the
// tooltip over the line names.
#include <QCursor>
#include <QEvent>

#include "pellium/eq/curve.h"
#include "pellium/eq/detail.h"

namespace pellium {

// A mouse position becomes up to three things the painting reads: the active line's point under
// it, a place on a line, and the point nearest to that place. _look runs on moves outside a
// gesture, and again from _finish and _home so that the hover fits the new state. It repaints only
// when one of the three differs. _over_name tracks the name chip separately, and acts only when
// the chip changes.
void EqCurve::_look(QPointF pos) {
  const Probe hit = _probe(pos);
  std::optional<int> hover;
  if (hit.which && *hit.which == _active) hover = hit.i;
  std::optional<std::pair<QString, double>> line;
  // A hit on a point of the other line is shown as a place on that line, since points are drawn
  // for the active line only.
  if (hit.which && (!hit.i || *hit.which != _active))
    line = std::pair{*hit.which, eq::detail::clamp01(_u(pos.x(), _plot()))};
  std::optional<QString> chip;
  for (const auto& [which, rect] : _chips())
    if (rect.contains(pos)) {
      chip = which;
      break;
    }
  // A name chip takes precedence over a line or point that is also within reach.
  if (chip) {
    hover.reset();
    line.reset();
  }
  _over_name(chip);
  std::optional<int> near;
  if (line && line->first == _active) near = _nearest(pos);
  if (chip)
    setCursor(Qt::PointingHandCursor);
  else if (!hit.which)
    setCursor(Qt::ArrowCursor);
  else
    setCursor(Qt::OpenHandCursor);
  if (hover != _hover || line != _hover_line || near != _hover_near) {
    _hover = hover;
    _hover_line = line;
    _hover_near = near;
    update();
  }
}

void EqCurve::_over_name(const std::optional<QString>& which) {
  if (which == _chip) return;
  _chip = which;
  setToolTip(which ? eq::text_of(eq::DESCRIBE, *which) : eq::key(eq::TIP));
  emit described(which ? *which : QString());
}

void EqCurve::leaveEvent(QEvent*) {
  eq::detail::guarded("leave", [&] {
    _over_name(std::nullopt);
    // During a gesture the hover fields stay, because the mouse may leave the widget with the
    // button still held.
    if (!_busy() && (_hover || _hover_line)) {
      _hover.reset();
      _hover_line.reset();
      _hover_near.reset();
      update();
    }
  });
}

}  // namespace pellium
