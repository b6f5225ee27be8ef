// The main window's one ordered shutdown and its close.

#include <QCloseEvent>
#include <QCoreApplication>
#include <QSystemTrayIcon>

#include "pellium/app/instance.h"
#include "pellium/app/mainwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/frames/frames.h"
#include "pellium/hdrview/view.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/render/ringview.h"

namespace pellium {

void MainWindow::_shutdown() {
  if (_done) return;
  _done = true;
  // The tick reads the engine and the title reader, which go below.
  timer.stop();
  // The views' windows are taken down while the window system may still
  // send them paints: from here on they paint nothing.
  if (view) view->stop_painting();
  if (overlay && overlay->view) overlay->view->stop_painting();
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
  if (exporter) {
    // Before the last phase the cancel reports itself through _export_failed,
    // which lets the exporter go; in the last phase it reports nothing.
    exporter->cancel(true);
    if (exporter) _export_ended();
  }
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
