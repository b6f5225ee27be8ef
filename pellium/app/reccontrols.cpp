// The window's recording controls: starting and stopping a live recording,
// completing its file on a worker (with the song's sound laid under it when
// there is one), reporting the saved file, and the status line while it runs.
#include <pthread.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <algorithm>
#include <chrono>
#include <utility>

#include "pellium/app/controls.h"
#include "pellium/app/mainwindow.h"
#include "pellium/app/recstatus.h"
#include "pellium/audio/engine.h"
#include "pellium/base/numbers.h"
#include "pellium/frames/frames.h"
#include "pellium/record/tap.h"
#include "pellium/recorder/paths.h"
#include "platform/thread/named_thread.h"

namespace pellium {

namespace {

// Completes `rec`: (the file's path, or none and the failure's message).
std::pair<std::optional<std::string>, std::string> finish_now(Recording& rec) {
  try {
    return {rec.finish(), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  } catch (...) {
    return {std::nullopt, "unknown failure"};
  }
}

// Completes `rec` on a worker thread named "pellium-rec-finish"; its record
// is written once, when finish returns or fails.
MainWindow::Finishing start_finish(std::shared_ptr<Recording> rec) {
  MainWindow::Finishing f{rec, {}, std::make_shared<FinishState>()};
  f.worker = std::thread([rec, state = f.state] {
    pthread_setname_np(pthread_self(), os_thread_name("pellium-rec-finish").c_str());
    auto [path, error] = finish_now(*rec);
    std::lock_guard lock(state->mu);
    state->path = std::move(path);
    state->error = std::move(error);
    state->done = true;
    state->cv.notify_all();
  });
  return f;
}

// Waits up to limit_s for the worker; true when it is done.
bool wait_done(FinishState& st, double limit_s) {
  std::unique_lock lock(st.mu);
  return st.cv.wait_for(lock, std::chrono::duration<double>(limit_s), [&] { return st.done; });
}

record::LiveRecorder* live(const std::shared_ptr<Recording>& r) { return dynamic_cast<record::LiveRecorder*>(r.get()); }
const record::LiveRecorder* live(const Recording& r) { return dynamic_cast<const record::LiveRecorder*>(&r); }

const char* const FINISHING = "Finishing the video\u2026";
const char* const FINISHING_THEN_START = "Finishing the video\u2026 The next recording starts once it is saved.";

app::RecFacts facts(const Recording& r) {
  app::RecFacts f;
  f.seconds = r.seconds();
  f.fps = static_cast<int>(round_half_even_int(r.fps()));
  f.hdr = r.hdr();
  if (const auto* l = live(r)) {
    f.width = l->width;
    f.height = l->height;
    f.dropped = l->dropped;
    f.left_out = l->left_out;
  }
  return f;
}

}  // namespace

void MainWindow::toggle_recording() {
  if (rec) {
    _rec_stop();
    return;
  }
  // While the video just stopped is still being written its file comes
  // first: a press asks for the next take once that file is whole, and a
  // second press takes the wish back. The button, greyed meanwhile, cannot
  // ask; Ctrl+R and the tray's entry can, and the user is told.
  if (_video_finishing()) {
    _rec_start_waiting = !_rec_start_waiting;
    if (rec_label) rec_label->setText(_rec_start_waiting ? QString::fromUtf8(FINISHING_THEN_START)
                                                         : QString::fromUtf8(FINISHING));
    if (_rec_start_waiting && tray && (!isVisible() || isMinimized()))
      tray->showMessage(QStringLiteral("Orvane"), QString::fromUtf8(FINISHING_THEN_START), windowIcon(), 4000);
    return;
  }
  _rec_start();
}

bool MainWindow::_video_finishing() const {
  return std::any_of(_finishing.begin(), _finishing.end(), [](const Finishing& f) { return !f.rec->tapped(); });
}

void MainWindow::_rec_start() {
  View* target = overlay ? static_cast<View*>(overlay->view) : view;
  if (!target) return;
  std::shared_ptr<Recording> r;
  std::shared_ptr<record::AudioTap> tap;
  if (parts.start_recording) {
    // A recorder made and started by the caller (tests and tools).
    r = parts.start_recording(*target);
    if (!r) return;
  } else {
    std::string title = _song();
    if (title.empty()) {
      auto src = audio ? audio->source.load() : std::nullopt;
      if (!src) {
        try {
          src = audio::Source::from_json(s.get("source"));
        } catch (const std::exception&) {
        }
      }
      title = audio::source_label(src);
    }
    std::string path;
    try {
      path = recorder::default_output_path(title);
      if (audio && audio->file.get())
        tap = std::make_shared<record::AudioTap>(recorder::side_file(path, ".audio-part.raw"));
    } catch (const std::exception& e) {
      _warn(QStringLiteral("Could not start recording:\n") + QString::fromUtf8(e.what()));
      return;
    }
    const auto [w, h] = _rec_size();
    const int fps = fps_combo && fps_combo->currentData().isValid() ? fps_combo->currentData().toInt() : 30;
    try {
      auto made = std::make_shared<record::LiveRecorder>(
          path, w, h, fps,
          [this]() -> recorder::Caption {
            const Caption c = caption();
            if (c.title.isEmpty()) return std::nullopt;
            return std::make_pair(c.title.toStdString(), c.song.toStdString());
          },
          _rec_hdr_spec(), tap, parts.live_parts);
      audio::AudioEngine* engine = audio.get();
      made->audio_delay = [engine] { return engine ? engine->stem_delay() : 0.0; };
      made->attach(*target);
      r = made;
    } catch (const std::exception& e) {
      if (tap) {
        try {
          tap->close();
        } catch (...) {
        }
        recorder::_remove(tap->path);
      }
      _warn(QStringLiteral("Could not start recording:\n") + QString::fromUtf8(e.what()));
      return;
    }
  }
  // One store of the shared pointer: the playback callback sees the old tap
  // or the new one, never half of a change.
  if (audio) audio->tap.set(tap);
  rec = r;
  const app::RecFacts f = facts(*rec);
  usage->action("record_start", Json::Object{{"size", std::to_string(f.width) + "x" + std::to_string(f.height)},
                                             {"fps", static_cast<long long>(f.fps)},
                                             {"hdr", rec->hdr()}});
  if (rec->hdr()) frames->hdr = true;
  _view_rate();
  if (res_combo) res_combo->setEnabled(false);
  if (fps_combo) fps_combo->setEnabled(false);
  _rec_hdr_state();
  if (rec_btn) rec_btn->setText(QStringLiteral("Stop recording  (Ctrl+R)"));
  _update_title();
}

void MainWindow::_rec_stop() {
  std::shared_ptr<Recording> r = std::move(rec);
  rec.reset();
  if (audio) audio->tap.set(nullptr);
  r->stop_drawing();
  frames->hdr = _frames_hdr();
  if (rec_label) rec_label->setTextFormat(Qt::PlainText);
  _view_rate();
  if (res_combo) res_combo->setEnabled(true);
  if (fps_combo) fps_combo->setEnabled(true);
  _rec_hdr_state();
  if (rec_btn) rec_btn->setText(QStringLiteral("Start recording  (Ctrl+R)"));
  if (!_done) {
    // Completing waits for FFmpeg to take every queued frame and close the
    // file, seconds at large sizes: never on this thread. The tick reports
    // the file once it is whole.
    const bool tapped = r->tapped();
    _finishing.push_back(start_finish(r));
    if (rec_label)
      rec_label->setText(tapped ? QStringLiteral("Adding the song's sound to the video\u2026")
                                : QString::fromUtf8(FINISHING));
    if (!tapped && rec_btn) rec_btn->setEnabled(false);
  } else {
    // At the exit the file is completed before the shutdown goes on, but a
    // hung encoder does not hold the exit for ever.
    Finishing f = start_finish(r);
    if (wait_done(*f.state, parts.finish_limit_s)) {
      f.worker.join();
      _rec_saved(*r, f.state->path, f.state->error);
    } else {
      f.worker.detach();
    }
  }
  _update_title();
}

void MainWindow::_rec_finished(bool wait) {
  std::vector<Finishing> kept;
  for (auto& f : _finishing) {
    const bool done = wait_done(*f.state, wait ? parts.finish_limit_s : 0.0);
    if (!done) {
      // Still completing; at the exit it is left to end with the program.
      if (wait && f.worker.joinable()) f.worker.detach();
      kept.push_back(std::move(f));
      continue;
    }
    if (f.worker.joinable()) f.worker.join();
    _rec_saved(*f.rec, f.state->path, f.state->error);
  }
  _finishing = std::move(kept);
  if (_video_finishing()) return;
  if (rec_btn) rec_btn->setEnabled(true);
  // The take asked for while the last file was written starts now; the
  // exit starts none.
  if (std::exchange(_rec_start_waiting, false) && !rec && !wait && !_done) _rec_start();
}

void MainWindow::_rec_saved(const Recording& r, const std::optional<std::string>& path, const std::string& error) {
  const bool failed = !path || path->empty();
  Json::Object fields{{"seconds", round_to(r.seconds(), 1)}};
  if (failed) fields.emplace_back("failed", true);
  usage->action("record_stop", std::move(fields));
  const auto* l = live(r);
  if (!failed) {
    const double left_out = l ? l->left_out : 0.0;
    if (rec_label)
      rec_label->setText(app::rec_saved_line(*path, r.seconds(), l ? l->width : 0, l ? l->height : 0,
                                             l ? l->sound_problem() : std::nullopt, left_out));
    if (tray) tray->showMessage(QStringLiteral("Orvane"), app::rec_saved_message(*path, left_out), windowIcon(), 4000);
    return;
  }
  std::optional<std::string> why = l ? l->error() : std::nullopt;
  if (!why && !error.empty()) why = error;
  if (rec_label) rec_label->setText(why ? QString::fromStdString(*why) : QStringLiteral("Recording failed."));
}

void MainWindow::_rec_tick() {
  if (!_finishing.empty()) _rec_finished();
  if (!rec) return;
  if (auto* l = live(rec); l && l->error()) {
    toggle_recording();
    return;
  }
  const app::RecFacts f = facts(*rec);
  if (rec_label) {
    rec_label->setTextFormat(f.hdr ? Qt::RichText : Qt::PlainText);
    rec_label->setText(app::rec_status_text(f));
  }
  _update_title();
}

}  // namespace pellium
