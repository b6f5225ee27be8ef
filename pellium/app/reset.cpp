// Reset: the picture's settings back to their defaults as one user's change.
// It moves the panel's own controls wherever they fire on a change made
// from code, so every knock-on runs exactly as for the user's own click, and
// writes the rest itself.
#include <QCheckBox>
#include <QComboBox>
#include <QSlider>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/app/store.h"
#include "pellium/base/numbers.h"
#include "pellium/eq/curve.h"
#include "pellium/frames/frames.h"
#include "pellium/settings/tables.h"
#include "pellium/sphere/sphere.h"
#include "pellium/stems/stems.h"

namespace pellium {

namespace {
// Selects the entry whose data is `data`; code that selects runs no handler.
void select_data(QComboBox* combo, const QString& data) {
  if (!combo) return;
  const int i = combo->findData(data);
  if (i >= 0) combo->setCurrentIndex(i);
}
}  // namespace

void MainWindow::_reset() {
  usage->action("reset", {});
  _user_change(
      [&] {
        for (const auto& p : app::PARAMS) {
          const std::string key(p.key);
          if (auto it = sliders.find(key); it != sliders.end()) {
            const auto& [slider, scale] = it->second;
            slider->setValue(static_cast<int>(round_half_even_int(p.def * scale)));
          } else {
            s.set(key, p.def);
          }
        }
        for (const auto& c : app::CHECKS)
          if (auto it = checks.find(std::string(c.key)); it != checks.end()) it->second->setChecked(c.def);
        s.set("sphere_yaw", 0.0);
        s.set("sphere_pitch", sphere::PITCH_HOME);
        if (frames) frames->take_orbit();
        if (tempo_auto) tempo_auto->setChecked(true);
        _set("blend", true);
        select_data(stem_combo, app::qs(stems::OFF));
        _set("stems", std::string(stems::OFF));
        for (const auto& [k, box] : stem_checks) box->setChecked(true);
        const std::string model = app::default_settings()["hue_model"].as_text();
        select_data(model_combo, QString::fromStdString(model));
        _set("hue_model", model_combo ? model_combo->currentData().toString().toStdString() : model);
        QStringList all;
        for (auto which : eq::CURVES) {
          _eq_changed(eq::key(which), EQ_DEFAULT, true, nullptr);
          all << eq::key(which);
        }
        _eq_shown(all, nullptr);
      },
      "reset");
}

}  // namespace pellium
