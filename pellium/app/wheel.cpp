/*
 * Finds the sliders, spin boxes and drop-down lists under the area and puts one shared event
 * filter on them. The filter swallows a wheel event meant for an unfocused control and hands that
 * event to the viewport. The search runs once, so controls added after the call are not covered.
 */
#include "pellium/app/wheel.h"

#include <QAbstractScrollArea>
#include <QSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QScrollArea>
#include <QWidget>

namespace pellium::app {

namespace {

class WheelGuard : public QObject {
 public:
  explicit WheelGuard(QAbstractScrollArea& area) : QObject(&area), area_(area) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    try {
      if (e->type() != QEvent::Wheel) return false;
      auto* w = qobject_cast<QWidget*>(watched);
      if (w == nullptr || w->hasFocus()) return false;
      // A wheel event sent to the viewport scrolls the area as if the
      // pointer were over empty panel.
      QCoreApplication::sendEvent(area_.viewport(), e);
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  QAbstractScrollArea& area_;
};

template <class Control>
void guard(QWidget& inside, WheelGuard& g) {
  for (Control* c : inside.findChildren<Control*>()) {
    c->setFocusPolicy(Qt::StrongFocus);
    c->installEventFilter(&g);
  }
}

}  // namespace

void wheel_scrolls_area(QAbstractScrollArea& area) {
  auto* scroll = qobject_cast<QScrollArea*>(&area);
  // An area that is not a QScrollArea, or has no widget yet, is searched from its viewport.
  QWidget* inside = scroll && scroll->widget() ? scroll->widget() : area.viewport();
  auto* g = new WheelGuard(area);
  guard<QSlider>(*inside, *g);
  guard<QAbstractSpinBox>(*inside, *g);
  guard<QComboBox>(*inside, *g);
}

}  // namespace pellium::app
