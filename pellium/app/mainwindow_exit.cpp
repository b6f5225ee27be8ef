// The main window's recordings as far as the shell goes (stopping one and
// collecting those being completed) and the one ordered shutdown.
#include <pthread.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLocalServer>
#include <QSystemTrayIcon>
#include <chrono>

#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/frames/frames.h"
#include "pellium/hdrview/view.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/render/ringview.h"
#include "platform/thread/named_thread.h"

namespace pellium {

namespace {

// Completes `rec` on a worker thread named "pellium-rec-finish".
MainWindow::Finishing start_finish(std::shared_ptr<Recording> rec) {
  MainWindow::Finishing f{rec, {}, std::make_shared<FinishState>()};
  f.worker = std::thread([rec, state = f.state] {
    pthread_setname_np(pthread_self(), os_thread_name("pellium-rec-finish").c_str());
    std::optional<std::string> path;
    std::string error;
    try {
      path = rec->finish();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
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

}  // namespace

void MainWindow::toggle_recording() {
  if (!rec) {
    if (!parts.start_recording) return;  // this build has no recorder
    View& target = overlay ? static_cast<View&>(*overlay->view) : static_cast<View&>(*view);
    rec = parts.start_recording(target);
    if (!rec) return;
    frames->hdr = _frames_hdr();
    _view_rate();
    _update_title();
    return;
  }
  std::shared_ptr<Recording> r = std::move(rec);
  rec.reset();
  r->stop_drawing();
  frames->hdr = _frames_hdr();
  _view_rate();
  _update_title();
  if (r->tapped() && !_done) {
    _finishing.push_back(start_finish(r));
    return;
  }
  if (!_done) {
    try {
      _rec_saved(r->finish());
    } catch (const std::exception& e) {
      if (tray)
        tray->showMessage(QStringLiteral("Orvane"), QStringLiteral("Recording failed: ") + QString::fromUtf8(e.what()),
                          windowIcon(), 4000);
    }
    return;
  }
  // At the exit the file is completed before the shutdown goes on, but a
  // hung encoder does not hold the exit for ever.
  Finishing f = start_finish(r);
  if (wait_done(*f.state, parts.finish_limit_s)) {
    f.worker.join();
    if (f.state->path) _rec_saved(*f.state->path);
  } else {
    f.worker.detach();
  }
}

void MainWindow::_rec_finished(bool wait) {
  std::vector<Finishing> kept;
  for (auto& f : _finishing) {
    const bool done = wait ? wait_done(*f.state, parts.finish_limit_s) : wait_done(*f.state, 0.0);
    if (!done) {
      // Still completing; at the exit it is left to end with the program.
      if (wait && f.worker.joinable()) f.worker.detach();
      kept.push_back(std::move(f));
      continue;
    }
    if (f.worker.joinable()) f.worker.join();
    if (f.state->path) _rec_saved(*f.state->path);
  }
  _finishing = std::move(kept);
}

void MainWindow::_rec_saved(const std::string& path) {
  if (tray)
    tray->showMessage(QStringLiteral("Orvane"), QStringLiteral("Recording saved to ") + QString::fromStdString(path),
                      windowIcon(), 4000);
}

void MainWindow::_shutdown() {
  if (_done) return;
  _done = true;
  // The tick reads the engine and the title reader, which go below.
  timer.stop();
  if (_instance_server) {
    try {
      _instance_server->close();
    } catch (...) {
    }
  }
  _usage_media();
  _usage_tempo();
  usage->finish();
  if (rec) toggle_recording();
  if (!_finishing.empty()) _rec_finished(true);
  if (eq_win) eq_win->close();
  _save();
  if (now) now->stop();
  if (audio) audio->close();
  if (overlay) {
    key_timer.stop();
    overlay->close();
  }
  if (HdrRingView* hv = _hdr_view()) hv->shutdown();
  if (tray) tray->hide();
}

void MainWindow::_quit() {
  _shutdown();
  QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* e) {
  try {
    _shutdown();
  } catch (const std::exception& ex) {
    qWarning("shutdown: %s", ex.what());
  } catch (...) {
  }
  QCoreApplication::quit();
  QMainWindow::closeEvent(e);
}

}  // namespace pellium
