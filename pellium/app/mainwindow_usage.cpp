// The main window's usage-report hooks: the report of a user's change, slider
// holds, drags on the picture, the starting settings block, and the
// once-a-second feed of what plays, the graphics facts and the tempo.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLocale>

#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/render/ringgl.h"
#include "pellium/settings/tables.h"
#include "pellium/spectrum/hue.h"
#include "pellium/stems/stems.h"

namespace pellium {

// Reports each key of _usage_keys whose value differs between `before` and the settings now held.
// `how` is only tested for presence: without it, a change to a slider's key or to bpm is a step
// and sets merge.
void MainWindow::_usage_report(const Settings& before, const std::optional<std::string>& how) {
  for (const auto& key : _usage_keys) {
    const Json old = before.get(key);
    const Json now_v = s.get(key);
    if (usage::same_value(old, now_v)) continue;
    if (_usage_hold.count(key)) continue;  // the let-go reports it
    const auto shown = _usage_shown(key, now_v);
    if (key == "source") {
      // A source change goes out with act false and passes by the step rule below.
      usage::SetInfo info;
      info.shown = shown;
      info.was = old;
      info.act = false;
      usage->set(key, now_v, info);
      continue;
    }
    const bool has_slider = sliders.count(key) > 0;
    const bool step = !how && (has_slider || key == "bpm");
    usage::SetInfo info;
    info.shown = shown;
    info.was = old;
    info.merge = step;
    // No hold is open for this key here, so a slider step gives its drag time as 0; a bpm step
    // leaves drag_s unset.
    if (step && has_slider) info.drag_s = 0.0;
    usage->set(key, now_v, info);
  }
}

// Gives the text the panel would show for `value`, or nullopt where there is none; whatever throws
// on the way also ends as nullopt.
std::optional<std::string> MainWindow::_usage_shown(const std::string& key, const Json& value) const {
  try {
    if (auto it = slider_labels.find(key); it != slider_labels.end()) return it->second.second(value.as_double());
    if (key == "bpm" && bpm_spin) {
      const QString text = bpm_spin->locale().toString(value.as_double(), 'f', bpm_spin->decimals());
      return (bpm_spin->prefix() + text + bpm_spin->suffix()).toStdString();
    }
    if ((key == "rec_res" && res_combo) || (key == "rec_fps" && fps_combo)) {
      QComboBox* combo = key == "rec_res" ? res_combo : fps_combo;
      // findData gives -1 for a value that is not in the list; the combo's current text is then
      // used.
      const int i = combo->findData(static_cast<int>(value.as_double()));
      return (i >= 0 ? combo->itemText(i) : combo->currentText()).toStdString();
    }
    if (key == "stems") {
      for (const auto& [k, name] : stems::NAMES)
        if (value.is_text() && value.as_text() == k) return std::string(name);
      return std::nullopt;
    }
    if (key == "hue_model") {
      for (const auto& m : MODELS)
        if (value.is_text() && value.as_text() == m.key) return std::string(m.label);
      return std::nullopt;
    }
    if (key == "passthrough") {
      for (const auto& [k, text] : app::PASS_TEXTS)
        if (value.is_text() && value.as_text() == k) return std::string(text);
      return std::nullopt;
    }
    if (key == "source") {
      const audio::Source src = audio::Source::from_json(value);
      if (src.kind == "all") return std::string("All apps");
      if (src.kind == "app") return audio::source_label(src);
      return std::nullopt;
    }
  } catch (...) {
  }
  return std::nullopt;
}

usage::SettingsBlock MainWindow::_usage_settings() const {
  usage::SettingsBlock block;
  for (const auto& key : _usage_keys) {
    const Json v = s.get(key);
    block.push_back({key, {v, _usage_shown(key, v)}});
  }
  return block;
}

// An open hold keeps its key out of _usage_report, so a drag ends as one report in _slider_let_go.
// Without `fresh` the first start stays: held at 10.0 s with 0.5 and called again at 10.4 s, it
// still says 10.0 and 0.5.
void MainWindow::_slider_hold(const std::string& key, bool fresh) {
  if (fresh || !_usage_hold.count(key)) _usage_hold[key] = Hold{now_s(), s.get(key), false};
}

void MainWindow::_slider_moved(const std::string& key) {
  if (auto it = _usage_hold.find(key); it != _usage_hold.end()) it->second.moved = true;
}

void MainWindow::_slider_let_go(const std::string& key) {
  auto it = _usage_hold.find(key);
  if (it == _usage_hold.end()) return;
  const Hold hold = it->second;
  // Erased before the checks below, so a hold that ends without a report does not go on silencing
  // its key. The copy above is needed because erase ends the iterator.
  _usage_hold.erase(it);
  const Json now_v = s.get(key);
  if (!_usage_live || usage::same_value(now_v, hold.from)) return;
  usage::SetInfo info;
  info.shown = _usage_shown(key, now_v);
  info.was = hold.from;
  info.began = hold.t;
  if (hold.moved) info.drag_s = now_s() - hold.t;
  usage->set(key, now_v, info);
}

void MainWindow::_grab_end() {
  const auto look = std::move(_look);
  const auto drag = std::move(_drag);
  const auto grab_t = _grab_t;
  // Moving from an optional leaves it engaged, hence the resets; they come before the return so
  // the gesture ends even when nothing is reported.
  _look.reset();
  _drag.reset();
  _grab_t.reset();
  if (!_usage_live || !grab_t) return;
  const std::pair<const std::optional<Grab>*, std::array<const char*, 2>> gestures[] = {
      {&look, {"sphere_yaw", "sphere_pitch"}}, {&drag, {"posx", "posy"}}};
  for (const auto& [g, ks] : gestures) {
    if (!*g) continue;
    // Both axes are compared and sent together: yaw going from 10 to 30 with pitch still at 5 is
    // reported as [10, 5] to [30, 5].
    const Json::Array was = {std::get<2>(**g), std::get<3>(**g)};
    const Json::Array now_v = {s.get(ks[0]), s.get(ks[1])};
    if (usage::same_value(Json(was), Json(now_v))) continue;
    usage->drag({ks[0], ks[1]}, was, now_v, *grab_t, now_s() - *grab_t);
  }
}

void MainWindow::_usage_media() {
  if (audio) {
    // A playing file goes first: its title is reported and the source setting is not read.
    audio::LiveRef<audio::FilePlayer>::Reader file(audio->file);
    if (file) {
      usage->media(file->title, "file");
      return;
    }
  }
  std::optional<audio::Source> src;
  try {
    src = audio::Source::from_json(s["source"]);
  } catch (...) {
  }
  usage->media(now ? now->title() : std::string(), usage::source_name(src));
}

void MainWindow::_usage_tempo() {
  // Taken whatever tempo_auto says; rows taken while it is off are dropped here.
  std::vector<TempoRow> rows = an->take_tempo_log();
  if (!rows.empty() && s.get("tempo_auto", true).truthy()) usage->tempo(rows);
}

void MainWindow::_usage_tick() {
  _usage_media();
  const GlInfo info = GL_INFO();
  if (!info.empty()) usage->gl(info);
  _usage_tempo();
  // Last, after this round's media, graphics and tempo facts have been handed over.
  usage->tick();
}

}  // namespace pellium
