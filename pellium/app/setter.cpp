// The settings setter: every change of a setting goes through here.
#include "pellium/app/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <cmath>

#include "pellium/app/tables.h"
#include "pellium/audio/engine.h"
#include "pellium/devview/devview.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis.h"
#include "pellium/frames/frames.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/recorder/paths.h"
#include "pellium/render/ringview.h"
#include "pellium/spectrum/hue.h"
#include "platform/keys/keys.h"

namespace pellium {

void MainWindow::_set(const std::string& key, const Json& value, bool by_app) {
  auto body = [&] { _set_value(key, value); };
  if (by_app)
    _by_app(body);
  else
    _user_change(body);
  _save();
}

void MainWindow::_save() { parts.save(s); }

void MainWindow::_set_value(const std::string& key, const Json& value) {
  s.set(key, value);
  // Knock-ons: at most one shape; Diffusion and its two halves agree.
  if (app::contains(app::SHAPES, key) && value.truthy())
    for (auto other : app::SHAPES)
      if (other != key) s.set(other, false);
  if (key == "blend") {
    s.set("blend_vocal", value);
    s.set("blend_inst", value);
  }
  if (key == "rings") {
    s.set("ring_count", ring_count(value.as_double()));
    an->set_rings(s["ring_count"].as_double());
  }
  if (key == "hue_model" && value.is_text()) set_model(value.as_text());
  // The panel shows what the settings hold.
  for (const auto& [k, row] : sliders) {
    auto* slider = row.first;
    QSignalBlocker block(slider);
    const double p = s[k].as_double();
    slider->setValue(static_cast<int>(std::lround(p * row.second)));
    auto& [label, text] = slider_labels.at(k);
    label->setText(QString::fromStdString(text(p)));
  }
  for (const auto& [k, box] : checks) {
    QSignalBlocker block(box);
    box->setChecked(s[k].as_bool());
  }
  if (bpm_spin) {
    QSignalBlocker block(bpm_spin);
    bpm_spin->setValue(s["bpm"].as_double());
  }
}

}  // namespace pellium
