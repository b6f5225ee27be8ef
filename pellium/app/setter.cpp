// The settings setter: every change of a setting made through the panel, a
// reset or the program itself goes through here, takes its knock-on effects
// at once and is saved. Also the change scopes the usage report tells the
// user's changes from the program's by.
#include <QCheckBox>
#include <QDoubleSpinBox>

#include "pellium/app/eqwindow.h"
#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/eq/curve.h"
#include "pellium/frames/frames.h"
#include "pellium/hdrview/view.h"
#include "pellium/settings/tables.h"
#include "pellium/spectrum/hue.h"
#include "pellium/stems/stems.h"

namespace pellium {

MainWindow::ProgramScope::ProgramScope(MainWindow& w) : w_(w), before_(w.s) { ++w_._app_made; }

MainWindow::ProgramScope::~ProgramScope() {
  --w_._app_made;
  if (!w_._usage_snap) return;
  try {
    for (const auto& [key, value] : w_.s) {
      const Json* was = before_.find(key);
      if (was == nullptr || !usage::same_value(*was, value)) w_._usage_snap->set(key, value);
    }
  } catch (const std::exception& e) {
    // Only the report's copy is short of a key: the report may then count
    // a program-made change as the user's, the settings are whole.
    qWarning("Orvane: a program-made change was not kept out of the report: %s", e.what());
  }
}

MainWindow::UserScope::UserScope(MainWindow& w, std::optional<std::string> how) : w_(w), how_(std::move(how)) {
  if (w_._usage_snap || w_._app_made != 0 || !w_._usage_live) return;
  // The copy is the change's "before": program-made changes inside it write
  // their keys into it, so the report sees those as unchanged.
  w_._usage_snap = w_.s;
  outer_ = true;
}

MainWindow::UserScope::~UserScope() {
  if (!outer_) return;
  Settings before = std::move(*w_._usage_snap);
  w_._usage_snap.reset();
  try {
    w_._usage_report(before, how_);
  } catch (const std::exception& e) {
    qWarning("Orvane: a change could not be reported: %s", e.what());
  }
}

void MainWindow::_set(const std::string& key, const Json& value, bool by_app) {
  auto body = [&] { _set_value(key, value); };
  if (by_app)
    _by_app(body);
  else
    _user_change(body);
}

void MainWindow::_save() { parts.save(s); }

void MainWindow::_set_value(const std::string& key, const Json& value) {
  s.set(key, value);
  if (key == "blend") {
    s.set("blend_vocal", value.truthy());
    s.set("blend_inst", value.truthy());
    _blend_boxes();
  }
  if (key == "stems") {
    if (!(value == Json(stems::OFF))) s.set("stems_last", value);
    if (audio) audio->set_stems(value.as_text());
    _stem_enable();
  }
  // The first branch whose key matches, and only that one.
  const auto has_box = [&](const char* k) { return checks.count(k) != 0; };
  if (key == "blend" || key == "blend_vocal" || key == "blend_inst" || key == "stems") {
    _shadow();
  } else if (key == "stem_picks") {
    stems::Picks picks;
    for (const auto& p : value.as_array()) picks.insert(p.as_text());
    if (audio) audio->set_stems(std::nullopt, std::move(picks));
  } else if (key == "hdr") {
    _hdr_refused.reset();
    _choose_view();
  } else if (key == "hdr_level") {
    if (HdrRingView* hv = _hdr_view(); hv && hv->hdr()) hv->level = s["hdr_level"].as_double();
    _hdr_labels();
  } else if (key == "hue_model") {
    set_model(value.as_text());
    if (eq_mini) eq_mini->update();
    if (eq_win) eq_win->curve->update();
  } else if (app::contains(app::SHAPES, key) && has_box("orb")) {
    if (key == "rect") checks.at("rect_fit")->setEnabled(value.truthy());
    // Unticking the other shape's box sets it false through the box's own
    // handler; a box that never showed the setting is set here instead, so
    // one shape at most is on either way.
    if (value.truthy())
      for (auto other : app::SHAPES) {
        if (other == key || !s.get(other, false).truthy()) continue;
        QCheckBox* box = checks.at(std::string(other));
        if (box->isChecked())
          box->setChecked(false);
        else
          _set(std::string(other), false);
      }
    _ball_controls();
  } else if (key == "sphere_room" && has_box("orb")) {
    _ball_controls();
  } else if (key == "caption" && has_box("caption_song")) {
    checks.at("caption_song")->setEnabled(value.truthy());
  } else if (key == "sphere_orbit" && !value.truthy() && frames) {
    _by_app([&] { s.set("sphere_yaw", s.get("sphere_yaw", 0.0).as_double() + frames->take_orbit()); });
  }
  _save();
}

void MainWindow::_tempo_mode(bool on) {
  _set("tempo_auto", on);
  if (bpm_spin) bpm_spin->setEnabled(!on);
}

}  // namespace pellium
