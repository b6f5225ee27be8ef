// Stand-ins for the handlers the side panel wires to whose real bodies
// belong to the source, song, recording and export controls. Each is
// replaced by its owner's; the one with a body fills the recording lists so
// the panel shows the saved choices.
#include <QComboBox>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/recorder/paths.h"

namespace pellium {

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
