// The mouse gestures: press, drag, sweep, release, a lost release and hiding.
#include "pellium/eq/curve.h"

#include <QHideEvent>
#include <QMouseEvent>

namespace pellium {

void EqCurve::mousePressEvent(QMouseEvent*) {}
void EqCurve::mouseReleaseEvent(QMouseEvent*) {}
void EqCurve::mouseDoubleClickEvent(QMouseEvent*) {}
void EqCurve::mouseMoveEvent(QMouseEvent*) {}
void EqCurve::leaveEvent(QEvent*) {}
void EqCurve::hideEvent(QHideEvent* e) { QWidget::hideEvent(e); }

}  // namespace pellium
