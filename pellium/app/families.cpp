// The side panel's families of check boxes: the fold buttons that hide the
// rows under a box, Diffusion and its two stem boxes, the background stem
// split, the stem boxes, and the ball's controls enabled only while they
// can matter.
#include <QCheckBox>
#include <QFormLayout>
#include <QToolButton>

#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/settings/tables.h"
#include "pellium/stems/stems.h"

namespace pellium {

namespace {
// Keeps the panel's boxes and the settings record in step. Some methods copy the record into the
// boxes with signals blocked, so that a refresh is not taken for a click; others read the boxes
// back into the record. The rest derive from the record which controls are enabled, which rows
// show and which stem method the audio engine shadows. Boxes and rows are looked up by key, and a
// missing one is skipped.
constexpr std::array<const char*, 2> BLEND_KEYS = {"blend_vocal", "blend_inst"};
}  // namespace

// Without `folded` the state is flipped. The list is rebuilt in the order of FOLDING, so a key
// outside that table is not stored, though its rows still hide.
void MainWindow::_fold(const std::string& key, std::optional<bool> folded) {
  const Json was = s.get("folded", Json::array());
  auto is_folded = [&](std::string_view k) { return lists(was, k); };
  const bool fold = folded.value_or(!is_folded(key));
  Json::Array now;
  for (auto k : app::FOLDING)
    if ((k == key && fold) || (k != key && is_folded(k))) now.emplace_back(std::string(k));
  // Written straight into the record: folding is no change of the picture.
  s.set("folded", Json(std::move(now)));
  _save();
  if (auto rows = fold_rows.find(key); rows != fold_rows.end())
    for (QWidget* row : rows->second) fold_form->setRowVisible(row, !fold);
  if (auto btn = fold_btns.find(key); btn != fold_btns.end()) {
    btn->second->setText(fold ? QStringLiteral("▸") : QStringLiteral("▾"));
    btn->second->setToolTip(fold ? QStringLiteral("Show the options under this")
                                 : QStringLiteral("Hide the options under this"));
  }
}

void MainWindow::_blend_boxes() {
  for (const char* k : BLEND_KEYS) {
    auto it = blend_boxes.find(k);
    if (it == blend_boxes.end()) continue;
    QSignalBlocker block(it->second);
    it->second->setChecked(s.get(k, false).truthy());
    it->second->setEnabled(true);
  }
  _blend_parent();
}

// The parent box is ticked when any of the three settings is on, so it can differ from the stored
// "blend": with only the vocal box ticked, "blend" is false and the parent still shows a tick.
void MainWindow::_blend_parent() {
  auto it = checks.find("blend");
  if (it == checks.end()) return;
  QSignalBlocker block(it->second);
  it->second->setChecked(s.get("blend", false).truthy() || s.get("blend_vocal", false).truthy() ||
                         s.get("blend_inst", false).truthy());
}

void MainWindow::_blend_child() {
  _user_change([&] {
    for (const char* k : BLEND_KEYS)
      if (auto it = blend_boxes.find(k); it != blend_boxes.end()) s.set(k, it->second->isChecked());
    // "blend" is stored as true only when both halves are on. The record must be written before
    // the calls below, as _blend_parent and _shadow read it.
    s.set("blend", s["blend_vocal"].truthy() && s["blend_inst"].truthy());
    _blend_parent();
    _shadow();
    _save();
  });
}

// A shadow method is needed only while the split is off and some setting still needs stems: the
// last method used, else the best one. Otherwise OFF is sent, which replaces an earlier method.
void MainWindow::_shadow() {
  const bool need = stems::is_off(s) && stems::needs_stems(s);
  std::string method(stems::OFF);
  if (need) {
    const Json last = s.get("stems_last");
    method = last.is_text() ? last.as_text() : stems::best();
  }
  if (audio) audio->set_shadow(method);
}

void MainWindow::_stem_picks() {
  Json::Array picks;
  // Picks are stored in the order of STEMS, whatever the order of clicks; no ticks store an empty
  // list.
  for (auto k : stems::STEMS)
    if (auto it = stem_checks.find(std::string(k)); it != stem_checks.end() && it->second->isChecked())
      picks.emplace_back(std::string(k));
  _set("stem_picks", Json(std::move(picks)));
}

void MainWindow::_stem_enable() {
  const bool split = !stems::is_off(s);
  for (const auto& [k, box] : stem_checks) box->setEnabled(split);
}

void MainWindow::_ball_controls() {
  const bool ball = s.get("sphere", false).truthy() || s.get("orb", false).truthy();
  const bool room = ball && s.get("sphere_room", false).truthy();
  for (auto k : app::BALL_KEYS) {
    const std::string key(k);
    QWidget* control = nullptr;
    if (auto box = checks.find(key); box != checks.end())
      control = box->second;
    else if (auto row = ball_rows.find(key); row != ball_rows.end())
      control = row->second;
    // Keys in ROOM_KEYS need the ball and its room, the others just the ball: with "sphere" on and
    // "sphere_room" off, only the room's controls are disabled.
    if (control) control->setEnabled(app::contains(app::ROOM_KEYS, k) ? room : ball);
  }
}

}  // namespace pellium
