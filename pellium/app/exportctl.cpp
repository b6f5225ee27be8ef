// The window's export control: the song and output dialogs, the export's
// size, rate, HDR facts and settings, the progress dialog with its Cancel
// button, and the report of the end.
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressDialog>
#include <QSystemTrayIcon>
#include <stdexcept>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/app/recstatus.h"
#include "pellium/audio/source.h"
#include "pellium/base/numbers.h"
#include "pellium/frames/frames.h"
#include "pellium/recorder/paths.h"
#include "pellium/settings/tables.h"

namespace pellium {

// Runs one song-to-video export at a time, from the choice of files to the report of its end. The
// start settles song, output path, size and settings, builds the exporter and its progress dialog,
// and wires their signals before the work begins. It returns null when an export already runs, a
// file dialog is dismissed, the proposed path cannot be made or the exporter refuses its
// arguments. The `exporter` member marks a running export; success and failure both pass through
// _export_ended, which clears it so that the next one can start.
exporter::FileExporter* MainWindow::export_song(std::optional<std::string> song, std::optional<std::string> out) {
  if (exporter) return nullptr;
  if (!song || song->empty()) {
    const QString title = QStringLiteral("Export a song file to video");
    const QString folder = _song_folder();
    // A function set in `parts` stands in for the system dialog; from either one, an empty path
    // means the user backed out.
    const QString picked = parts.open_file ? parts.open_file(this, title, folder, app::qs(app::AUDIO_FILTER))
                                           : QFileDialog::getOpenFileName(this, title, folder,
                                                                          app::qs(app::AUDIO_FILTER));
    if (picked.isEmpty()) return nullptr;
    _song_picked(picked);
    song = picked.toStdString();
  }
  const std::string title = audio::strip_extension(audio::base_name(*song));
  if (!out || out->empty()) {
    QString proposed;
    try {
      proposed = QString::fromStdString(recorder::default_output_path(title));
    } catch (const std::exception&) {
      return nullptr;  // the videos folder cannot be made: nothing starts
    }
    const QString caption = QStringLiteral("Save the video as");
    const QString filter = QStringLiteral("MP4 video (*.mp4)");
    const QString picked = parts.save_file ? parts.save_file(this, caption, proposed, filter)
                                           : QFileDialog::getSaveFileName(this, caption, proposed, filter);
    if (picked.isEmpty()) return nullptr;
    out = picked.toStdString();
  }
  // A width of 0 means no size was fixed, so the view's own size and pixel ratio decide.
  auto [w, h] = _rec_size();
  if (w == 0 && view) std::tie(w, h) = app::device_size(view->width(), view->height(), view->devicePixelRatioF());
  // The export starts from the yaw the live picture shows now.
  Settings copy = s;
  const Json yaw = s.get("sphere_yaw", 0.0);
  // The orbit turned so far is added to the stored yaw, in the copy alone: 30 stored and 12 of
  // orbit export from 42. A yaw that is not a number counts as 0.
  copy.set("sphere_yaw", (yaw.is_number() ? yaw.as_double() : 0.0) + (frames ? frames->_orbit : 0.0));
  const int fps = fps_combo && fps_combo->currentData().isValid() ? fps_combo->currentData().toInt() : 30;
  const bool include_audio = export_audio ? export_audio->isChecked() : s.get("export_audio", true).truthy();

  exporter::FileExporter* ex = nullptr;
  try {
    // `copy` is a local, so the pointer handed over here is good only until this function returns.
    ex = new exporter::FileExporter(*song, *out, &copy, w, h, fps, include_audio, std::nullopt, this, _rec_hdr_spec(),
                                    parts.export_parts ? parts.export_parts() : exporter::ExportParts{});
  } catch (const std::invalid_argument&) {
    return nullptr;  // a size the exporter refuses (a view of no size): nothing to tell
  }

  auto* dlg = new QProgressDialog(this);
  dlg->setLabelText(QStringLiteral("Exporting ") + QString::fromStdString(title) + QStringLiteral("\u2026"));
  dlg->setCancelButtonText(QStringLiteral("Cancel"));
  dlg->setRange(0, 1000);
  dlg->setWindowTitle(QStringLiteral("Orvane"));
  dlg->setMinimumDuration(0);
  // By default the dialog would reset and hide itself on reaching 1000, ahead of the exporter's
  // own report; _export_ended closes it instead.
  dlg->setAutoClose(false);
  dlg->setAutoReset(false);
  dlg->setModal(false);
  dlg->setWindowModality(Qt::NonModal);
  _export_dlg = dlg;

  // The dialog may outlive the exporter, and a cancel then finds a null pointer and does nothing.
  QPointer<exporter::FileExporter> weak(ex);
  connect(dlg, &QProgressDialog::canceled, this, slot([weak] {
            if (weak) weak->cancel();
          }));
  connect(ex, &exporter::FileExporter::progress, this, slot([this](double x) { _export_progress(x); }));
  connect(ex, &exporter::FileExporter::finished, this, slot([this](const QString& p) { _export_done(p); }));
  connect(ex, &exporter::FileExporter::failed, this, slot([this](const QString& m) { _export_failed(m); }));
  // Set before start(), since _export_failed reads it to tell a cancel from a failure and
  // _export_ended deletes through it.
  exporter = ex;
  _rec_hdr_state();
  usage->action("export_start",
                Json::Object{{"size", std::to_string(ex->width) + "x" + std::to_string(ex->height)},
                             {"fps", static_cast<long long>(fps)},
                             {"hdr", s.get("rec_hdr", false).truthy()}});
  dlg->show();
  ex->start();
  return ex;
}

void MainWindow::_export_progress(double x) {
  // Cut down, not rounded, to match the range of 1000: 0.4567 gives 456, and 0.9996 still shows
  // 999.
  if (_export_dlg) _export_dlg->setValue(static_cast<int>(trunc_int(x * 1000.0)));
}

void MainWindow::_export_ended() {
  // The dialog's closing sends one more cancel, which an ended export
  // ignores; both go once control is back in the event loop.
  if (_export_dlg) {
    _export_dlg->close();
    _export_dlg->deleteLater();
  }
  _export_dlg = nullptr;
  // Deleted later, because this runs in answer to the exporter's own finished or failed signal.
  if (exporter) exporter->deleteLater();
  exporter = nullptr;
  _rec_hdr_state();
}

void MainWindow::_export_done(const QString& path) {
  _export_ended();
  usage->action("export_done");
  if (rec_label) rec_label->setText(QStringLiteral("Exported ") + QFileInfo(path).fileName());
  if (tray) tray->showMessage(QStringLiteral("Orvane"), QStringLiteral("Video saved to ") + path, windowIcon(), 4000);
}

void MainWindow::_export_failed(const QString& msg) {
  // Read before _export_ended clears `exporter`. A cancelled export also arrives here, but it is
  // only counted and shows no warning.
  const bool cancelled = exporter && exporter->cancelled.load();
  _export_ended();
  usage->action(cancelled ? "export_cancelled" : "export_failed");
  if (!cancelled) _warn(msg);
}

}  // namespace pellium
