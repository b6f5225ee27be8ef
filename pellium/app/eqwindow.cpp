#include "pellium/app/eqwindow.h"

#include <QGuiApplication>
#include <QHideEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

#include "pellium/eq/curve.h"

namespace pellium {

namespace {
// How much of the window must lie on one screen for it to count as there:
// enough to take hold of it again.
constexpr int ON_SCREEN_W = 50;
constexpr int ON_SCREEN_H = 20;
constexpr double MAX_COORD = 1e6;  // farther than any screen layout reaches
}  // namespace

EqWindow::EqWindow(const Json& size_points, const Json& weight_points, const QString& active, QWidget* owner,
                   const QStringList& shown)
    : QWidget(owner, Qt::Window) {
  setWindowTitle(QStringLiteral("Orvane Equalizer"));
  curve = new EqCurve(size_points, weight_points, false, active, this, shown);
  button = new QPushButton(this);
  auto* col = new QVBoxLayout(this);
  col->addWidget(curve, 1);
  col->addWidget(button, 0, Qt::AlignLeft);
  connect(button, &QPushButton::clicked, this, [this] {
    try {
      _switch_line();
    } catch (const std::exception& e) {
      qWarning("Orvane: the equaliser's line could not be switched: %s", e.what());
    }
  });
  sync_button();
  resize(sizeHint());
}

void EqWindow::sync_button() {
  const bool weight = curve->active() == eq::key(eq::WEIGHT);
  button->setText(weight ? QStringLiteral("Editing Gain") : QStringLiteral("Editing Size"));
  button->setEnabled(curve->shown().size() > 1);
}

void EqWindow::_switch_line() {
  // As a press on the other line would: it becomes active and the editor
  // says so, so its host mirrors it as it does a press.
  const QString other = curve->_other();
  if (!curve->shown().contains(other)) return;
  curve->set_active(other);
  curve->update();
  emit curve->selected(other);
}

bool EqWindow::restore(const Json& geom) {
  if (!geom.is_array() || geom.size() != 4) return false;
  double v[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& x = geom.as_array()[i];
    if (!x.is_number()) return false;
    v[i] = x.as_double();
    if (!std::isfinite(v[i]) || std::abs(v[i]) > MAX_COORD) return false;
  }
  const QRect place(static_cast<int>(std::lround(v[0])), static_cast<int>(std::lround(v[1])),
                    static_cast<int>(std::lround(v[2])), static_cast<int>(std::lround(v[3])));
  if (place.width() <= 0 || place.height() <= 0) return false;
  bool seen = false;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect on = screen->availableGeometry().intersected(place);
    if (on.width() >= std::min(ON_SCREEN_W, place.width()) && on.height() >= std::min(ON_SCREEN_H, place.height()))
      seen = true;
  }
  if (!seen) return false;
  setGeometry(place);
  return true;
}

void EqWindow::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  const QRect g = geometry();
  emit hidden(Json::array({g.x(), g.y(), g.width(), g.height()}));
}

}  // namespace pellium
