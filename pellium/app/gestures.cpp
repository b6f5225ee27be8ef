// Mouse gestures on the picture: a double click takes hold of the ring and a
// drag moves it ("posx", "posy"); in the ball's room a press takes hold of
// the eye and a drag turns it ("sphere_yaw", "sphere_pitch"); the wheel over
// the room moves the Size slider. The moves write the record alone; the
// release saves and reports the hold as one change.
#include <QMouseEvent>
#include <QSlider>
#include <QWheelEvent>
#include <algorithm>

#include "pellium/app/mainwindow.h"
#include "pellium/base/numbers.h"
#include "pellium/sphere/sphere.h"

namespace pellium {

namespace {
constexpr double DEG_PER_HEIGHT = 120.0;  // the eye's turn for a drag over the view's height
constexpr double NOTCH = 120.0;           // wheel angle units in one notch
constexpr double NOTCH_SHARE = 0.04;      // share of the Size slider's range moved by a notch
}  // namespace

bool MainWindow::_in_room() const {
  return (s.get("sphere", false).truthy() || s.get("orb", false).truthy()) && s.get("sphere_room", false).truthy();
}

void MainWindow::_look_start(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !_in_room()) return;
  const QPointF p = e->position();
  _look = Grab{p.x(), p.y(), Json(s.get("sphere_yaw", 0.0).as_double()), Json(s.get("sphere_pitch", 0.0).as_double())};
  _grab_t = now_s();
}

void MainWindow::_drag_start(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // The rectangle fitted to the window has no place of its own to move.
  if (s.get("rect", false).truthy() && s.get("rect_fit", false).truthy()) return;
  const QPointF p = e->position();
  _drag = Grab{p.x(), p.y(), s.get("posx", 0.5), s.get("posy", 0.5)};
  _grab_t = now_s();
}

void MainWindow::_drag_move(QMouseEvent* e) {
  if (!(e->buttons() & Qt::LeftButton)) {
    // The hold ended without its release (the button went up elsewhere).
    _grab_end();
    return;
  }
  if (!view) return;
  const QPointF p = e->position();
  const double w = std::max(1, view->width());
  const double h = std::max(1, view->height());
  if (_drag) {
    // The ring's hold wins when a double click in the room began both.
    const auto& [x0, y0, px, py] = *_drag;
    s.set("posx", std::clamp(px.as_double() + (p.x() - x0) / w, 0.0, 1.0));
    s.set("posy", std::clamp(py.as_double() - (p.y() - y0) / h, 0.0, 1.0));
  } else if (_look) {
    const auto& [x0, y0, yaw, pitch] = *_look;
    const double per_px = DEG_PER_HEIGHT / h;
    s.set("sphere_yaw", yaw.as_double() - (p.x() - x0) * per_px);
    s.set("sphere_pitch", std::clamp(pitch.as_double() + (p.y() - y0) * per_px, sphere::PITCH_MIN, sphere::PITCH_MAX));
  }
}

void MainWindow::_drag_end(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || (!_look && !_drag)) return;
  _grab_end();
  _save();
}

void MainWindow::_look_wheel(QWheelEvent* e) {
  if (!_in_room()) return;
  auto it = sliders.find("size");
  if (it == sliders.end()) return;
  QSlider* slider = it->second.first;
  const double steps = e->angleDelta().y() / NOTCH * NOTCH_SHARE * slider->maximum();
  slider->setValue(slider->value() + static_cast<int>(round_half_even(steps)));
}

}  // namespace pellium
