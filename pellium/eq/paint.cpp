// The editor's painting.
#include "pellium/eq/curve.h"

#include <QPaintEvent>
#include <QPainter>

namespace pellium {

void EqCurve::paintEvent(QPaintEvent*) {}

}  // namespace pellium
