// Stand-ins for the window's parts that are not built yet: the source, song
// and recording controls. Opening a source is real (the engine, the title
// reader and the panel rows of a source); the list and song jobs do nothing
// yet, and the recording line keeps the shell's own bookkeeping.
#include <QLabel>

#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/nowplaying/nowplaying.h"

namespace pellium {

void MainWindow::_poll_apps() {}
void MainWindow::_apps_arrived(const Json&) { _apps_busy = false; }
void MainWindow::_song_arrived(const Json&) {}
void MainWindow::_fill_pass() {}
void MainWindow::_song_buttons() {}
void MainWindow::_rec_hdr_state() {}

void MainWindow::_open_source(const Json& source) {
  const bool listed = source.is_array() && !source.as_array().empty() && source.as_array()[0].is_text();
  const std::string kind = listed ? source.as_array()[0].as_text() : std::string();
  if (now) {
    const bool app = kind == "app" && source.size() >= 2 && source.as_array()[1].is_text();
    now->set_exe(app ? std::optional<std::string>(source.as_array()[1].as_text()) : std::nullopt);
  }
  if (pass_row) pass_row->setVisible(kind == "device");
  if (pass_status) pass_status->setVisible(kind == "device");
  if (src_hint) src_hint->setText(QString());
  if (audio) {
    try {
      audio->open(source);
    } catch (const std::exception& e) {
      // A source that cannot even be read is the engine's status to show.
      audio->set_status(std::string("Could not open the saved source: ") + e.what());
    }
  }
  _fill_pass();
}

void MainWindow::_rec_tick() {
  if (rec) _update_title();
  if (!_finishing.empty()) _rec_finished();
}

}  // namespace pellium
