// Stand-ins for the handlers the side panel wires to whose real bodies
// belong to other parts of the window: the check-box families, the tempo
// mode, the equaliser hub, Reset, and the source, song, recording and export
// controls. Each is replaced by its owner's; the few with a body do only
// what the panel needs to show its first state.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QToolButton>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/app/tables.h"
#include "pellium/recorder/paths.h"
#include "pellium/stems/stems.h"

namespace pellium {

void MainWindow::_stem_picks() {}
void MainWindow::_stem_enable() {
  for (auto& [key, box] : stem_checks) box->setEnabled(s["stems"].as_text() != stems::OFF);
}
void MainWindow::_blend_boxes() {
  for (auto& [key, box] : blend_boxes) {
    QSignalBlocker block(box);
    box->setChecked(s[key].as_bool());
  }
}
void MainWindow::_blend_child() {}

void MainWindow::_fold(const std::string& key, std::optional<bool> folded) {
  auto listed = [&](std::string_view k) {
    for (const auto& f : s["folded"].as_array())
      if (f.is_text() && f.as_text() == k) return true;
    return false;
  };
  const bool fold = folded.value_or(!listed(key));
  Json::Array now;
  for (auto k : app::FOLDING)
    if ((k == key && fold) || (k != key && listed(k))) now.emplace_back(k);
  s.set("folded", Json(std::move(now)));
  _save();
  for (QWidget* row : fold_rows.at(key)) fold_form->setRowVisible(row, !fold);
  QToolButton* button = fold_btns.at(key);
  button->setText(fold ? QStringLiteral("▸") : QStringLiteral("▾"));
  button->setToolTip(fold ? QStringLiteral("Show the options under this") : QStringLiteral("Hide the options under this"));
}

void MainWindow::_ball_controls() {}
void MainWindow::_tempo_mode(bool on) {
  _set("tempo_auto", on);
  bpm_spin->setEnabled(!on);
}
void MainWindow::_eq_changed(const QString&, const EqPoints&, bool, EqCurve*) {}
void MainWindow::_eq_selected(const QString&, EqCurve*) {}
void MainWindow::_eq_shown(const QStringList&, EqCurve*) {}
void MainWindow::_reset() {}
void MainWindow::_fill_sources() {}
void MainWindow::_source_chosen(int) {}
void MainWindow::_pass_chosen(int) {}

void MainWindow::_rec_choices() {
  QSignalBlocker block_res(res_combo), block_fps(fps_combo);
  res_combo->clear();
  fps_combo->clear();
  for (std::size_t i = 0; i < recorder::RESOLUTIONS.size(); ++i)
    res_combo->addItem(app::qs(recorder::RESOLUTIONS[i].label), static_cast<int>(i));
  for (int fps : recorder::FRAME_RATES) fps_combo->addItem(QStringLiteral("%1 fps").arg(fps), fps);
  for (auto [combo, key] : {std::pair{res_combo, "rec_res"}, std::pair{fps_combo, "rec_fps"}})
    combo->setCurrentIndex(std::max(0, combo->findData(static_cast<int>(s[key].as_int()))));
}

void MainWindow::import_song(std::optional<QString>, std::optional<QString>) {}
void MainWindow::song_back() {}
void MainWindow::toggle_play() {}
void MainWindow::song_next() {}
void MainWindow::export_song(std::optional<QString>, std::optional<QString>) {}

}  // namespace pellium
