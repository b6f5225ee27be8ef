// The window's song import and song row: the decode worker, the arrival of
// its result, the way back to the source that played before, the Play,
// Back and Forward buttons and the song line.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <algorithm>

#include "pellium/app/controls.h"
#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/audio/engine.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/playicons/playicons.h"

namespace pellium {

namespace {

QString file_name(const std::string& path) { return QFileInfo(QString::fromStdString(path)).fileName(); }

void enable(QWidget* w, bool on) {
  if (w) w->setEnabled(on);
}

}  // namespace

// Tries the last picked folder, then the music folder, then home. The first two are tested at each
// call, as a folder may have gone since.
QString MainWindow::_song_folder() const {
  // The toolkit's own default is the working folder, which for a program
  // started from the applications menu is some unrelated place.
  if (!_last_song_folder.isEmpty() && QFileInfo(_last_song_folder).isDir()) return _last_song_folder;
  const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
  if (!music.isEmpty() && QFileInfo(music).isDir()) return music;
  return QDir::homePath();
}

void MainWindow::_song_picked(const QString& path) { _last_song_folder = QFileInfo(path).absolutePath(); }

// Without a path it asks for one, and a cancelled dialog leaves the buttons, the label and
// `_forward_from` as they were. Decoding runs on a worker, and the outcome is announced through
// _song_ready.
void MainWindow::import_song(std::optional<std::string> path, std::optional<std::string> forward_from) {
  if (!path || path->empty()) {
    const QString title = QStringLiteral("Import a song");
    const QString folder = _song_folder();
    const QString picked = parts.open_file ? parts.open_file(this, title, folder, app::qs(app::SONG_FILTER))
                                           : QFileDialog::getOpenFileName(this, title, folder,
                                                                          app::qs(app::SONG_FILTER));
    if (picked.isEmpty()) return;
    // Only a file picked in the dialog moves the remembered folder; a path given by the caller, as
    // by Forward, does not.
    _song_picked(picked);
    path = picked.toStdString();
  }
  // Overwritten by each import, so one not started by Forward clears what an earlier one left.
  _forward_from = forward_from;
  // The disabled import button is also the mark of a running import, which _song_buttons reads.
  for (QWidget* b : {static_cast<QWidget*>(import_btn), static_cast<QWidget*>(play_btn),
                     static_cast<QWidget*>(back_btn), static_cast<QWidget*>(next_btn)})
    enable(b, false);
  if (song_label) {
    song_label->setText(QStringLiteral("Loading ") + file_name(*path) + QStringLiteral("\u2026"));
    song_label->show();
  }
  app::Decoder decode = parts.decode ? parts.decode : app::Decoder([](const std::string& p) {
    return audio::decode_file(p);
  });
  auto box = _mailbox();
  // The worker has its own copies of the path and the decoder; the parcel table and its counter
  // are left to the posted function.
  start_worker("pellium-import", [this, box, path = *path, decode = std::move(decode)] {
    // The decoder gets the absolute path; the result keeps the path as given.
    const std::string absolute = QFileInfo(QString::fromStdString(path)).absoluteFilePath().toStdString();
    app::ImportResult r = app::import_work(absolute, decode);
    post(box, [this, path, r = std::move(r)]() mutable {
      if (auto* bad = std::get_if<app::SongFailed>(&r)) {
        emit _song_ready(Json::array({Json(path), Json(bad->reason)}));
        return;
      }
      // The samples wait in `_song_parcels` and the signal carries only their number. Three
      // entries mean a decoded song, two a failure with its reason.
      auto& song = std::get<app::SongDecoded>(r);
      const long long id = ++_parcel_n;
      song.path = path;
      // Read before the song is moved into the table.
      const int rate = song.rate;
      _song_parcels.emplace(id, std::move(song));
      emit _song_ready(Json::array({Json(path), Json(id), Json(rate)}));
    });
  });
}

void MainWindow::_song_arrived(const Json& result) {
  // Enabled first, or _song_buttons below would still see an import running and keep Back and
  // Forward off.
  enable(import_btn, true);
  std::optional<app::SongDecoded> song;
  if (result.size() == 3) {
    // The parcel is taken out before the `_done` test, so a result that comes while closing
    // doesn't stay in the table.
    auto it = _song_parcels.find(result.as_array()[1].as_int());
    if (it != _song_parcels.end()) {
      song = std::move(it->second);
      _song_parcels.erase(it);
    }
  }
  if (_done) return;
  const std::optional<std::string> came_from = std::exchange(_forward_from, std::nullopt);
  const std::string path = result.as_array()[0].as_text();

  if (result.size() == 2) {
    const std::string reason = result.as_array()[1].as_text();
    _song_bad().insert(_song_key(path));
    // Forward passes over a file that will not decode, as long as the song
    // it was pressed on still plays.
    if (came_from && _song_path() == came_from) {
      // The search starts again from the song Forward was pressed on. With 1, 2 and 3 in the
      // folder and 1 playing, a failed 2 is now marked bad, so the next try is 3. Each failure
      // takes one candidate away, so the tries come to an end.
      const auto next = _next_song(*came_from);
      if (next && _song_key(*next) != _song_key(*came_from)) {
        import_song(next, came_from);
        return;
      }
    }
    // Takes the loading text away; _song_buttons puts the song line back if a song is still open.
    if (song_label) {
      song_label->clear();
      song_label->hide();
    }
    _song_buttons();
    _warn(QStringLiteral("Could not play ") + file_name(path) + QStringLiteral(":\n") + QString::fromStdString(reason));
    return;
  }
  if (!song || !audio) return;

  // A file that failed before and decodes now can be reached by Forward again.
  _song_bad().erase(_song_key(path));
  const Json was = app::saved_list(s.get("source"));
  // What plays now is noted before open_decoded replaces it: the source, its decoded song, and the
  // position with the playing state. _back_to_source needs all of them if the new song can't be
  // opened.
  const auto src = audio->source.load();
  const Json prev = src ? src->to_json() : Json::array();
  std::optional<app::SongDecoded> prev_song;
  if (src && src->kind == "file") {
    std::lock_guard lock(audio->_lock);
    if (audio->_song) prev_song = app::SongDecoded{audio->_song->path, audio->_song->decoded.samples, audio->_song->decoded.rate};
  }
  std::optional<std::pair<std::int64_t, bool>> prev_at;
  if (auto f = audio->file.get()) prev_at = std::make_pair(f->pos.load(), f->playing.load());

  if (now) now->set_exe(std::nullopt);
  if (pass_row) pass_row->hide();
  if (pass_status) pass_status->hide();
  audio->open_decoded(path, song->samples, song->rate);
  if (!audio->file.get()) {
    // Read before the way back opens another source, which may change the status.
    const QString reason = QString::fromStdString(audio->status());
    _back_to_source(prev, std::move(prev_song), prev_at);
    _fill_sources();
    _song_buttons();
    _warn(reason);
    return;
  }
  usage->action("source", Json::Object{{"from", report_name(was)}, {"v", "file"}});
  _fill_sources();
  _song_buttons();
}

// Reopens the earlier song from its decoded samples, without decoding again, if its path is the
// one `prev` names. In other cases, and when that reopening gives no file, it opens the source
// saved in the settings, or nothing when none is saved.
void MainWindow::_back_to_source(const Json& prev, std::optional<app::SongDecoded> prev_song,
                                 std::optional<std::pair<std::int64_t, bool>> prev_at) {
  if (audio && prev_song && prev.size() > 1 && prev.as_array()[1].is_text() &&
      prev_song->path == prev.as_array()[1].as_text()) {
    audio->open_decoded(prev_song->path, prev_song->samples, prev_song->rate);
    if (auto f = audio->file.get()) {
      if (prev_at) {
        // Held to the song's length: position 500000 in a song of 480000 frames becomes 480000.
        f->pos.store(std::min<std::int64_t>(prev_at->first, static_cast<std::int64_t>(f->frames())));
        f->playing.store(prev_at->second);
      }
      return;
    }
  }
  const Json saved = app::saved_list(s.get("source"));
  if (saved.size() > 0) _open_source(saved);
}

std::set<std::string>& MainWindow::_song_bad() { return _song_bad_set; }

std::string MainWindow::_song_key(const std::string& path) { return app::song_key(path); }

void MainWindow::toggle_play() {
  if (!audio || !audio->toggle_pause()) return;
  _song_buttons();
}

void MainWindow::song_back() {
  if (audio && audio->restart()) _song_buttons();
}

void MainWindow::song_next() {
  const auto path = _song_path();
  const auto next = path ? _next_song(*path) : std::nullopt;
  // The current path goes along, so that _song_arrived can pass over a file that fails.
  if (next) import_song(next, path);
}

// Gives a path only while a file is really open; a source of kind "file" without an open file
// gives none.
std::optional<std::string> MainWindow::_song_path() const {
  if (!audio) return std::nullopt;
  const auto src = audio->source.load();
  if (src && src->kind == "file" && !src->item.empty() && audio->file.get()) return src->item;
  return std::nullopt;
}

std::optional<std::string> MainWindow::_next_song(const std::string& path) { return app::next_song(path, _song_bad()); }

// Brings the buttons and the song line in step with the open file. During an import Back and
// Forward stay off, while Play depends on the open file alone.
void MainWindow::_song_buttons() {
  const auto f = audio ? audio->file.get() : nullptr;
  enable(play_btn, f != nullptr);
  const bool importing = import_btn && !import_btn->isEnabled();
  enable(back_btn, f && !importing);
  enable(next_btn, f && !importing);
  if (!f) {
    if (play_btn) set_play_state(*play_btn, false);
    // While an import runs with no song open, the label holds the loading text and stays.
    if (!importing && song_label) song_label->hide();
    return;
  }
  if (play_btn) set_play_state(*play_btn, f->playing.load());
  const auto [pos, len] = f->seconds();
  if (song_label) {
    song_label->setText(QString::fromStdString(f->title) + QStringLiteral("  ") + app::mmss(pos) +
                        QStringLiteral(" / ") + app::mmss(len));
    song_label->show();
  }
}

}  // namespace pellium
