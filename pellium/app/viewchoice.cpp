// Which view shows the picture (HDR or 8-bit), putting one in place of the
// other without losing a recording, the meters, the caption or the mouse,
// the fall-back to 8-bit when the HDR view fails (remembered for the
// monitor it failed on), and the HDR box's tip and level read-out.
#include <QCheckBox>
#include <QLabel>
#include <QLayoutItem>
#include <QTextDocument>
#include <QVBoxLayout>

#include "pellium/app/mainwindow.h"
#include "pellium/devview/devview.h"
#include "pellium/frames/frames.h"
#include "pellium/hdrview/level.h"
#include "pellium/hdrview/view.h"
#include "pellium/settings/tables.h"

namespace pellium {

namespace {
// What the HDR level's read-out needs of a monitor's facts.
Json info_json(const hdr::DisplayInfo& info) {
  Json o = Json::object();
  o.set("device_name", Json(info.device_name));
  o.set("primary", Json(info.primary));
  o.set("hdr_enabled", Json(info.hdr_enabled));
  o.set("min_luminance", Json(info.min_luminance));
  o.set("max_luminance", Json(info.max_luminance));
  o.set("max_full_frame_luminance", Json(info.max_full_frame_luminance));
  o.set("sdr_white_nits", info.sdr_white_nits ? Json(*info.sdr_white_nits) : Json());
  return o;
}
}  // namespace

bool MainWindow::_hdr_available() const { return parts.hdr_available.value_or(false); }

HdrRingView* MainWindow::_hdr_view() const {
  if (!_hdr || view == nullptr || !view->hdr()) return nullptr;
  return static_cast<View*>(_hdr.data()) == view ? _hdr.data() : nullptr;
}

bool MainWindow::_hdr_wanted() {
  if (!_hdr_available()) return false;
  const std::optional<hdr::DisplayInfo> info = parts.display_of(winId());
  const bool ready = hdr_ready(info);
  MonitorKey key{info ? std::optional<std::string>(info->device_name) : std::nullopt, ready};
  if (key != _hdr_key) {
    // Another monitor, or HDR switched on or off: an old failure is forgotten.
    _hdr_refused.reset();
    _hdr_key = key;
  }
  return s.get("hdr", true).truthy() && ready && _hdr_refused != key;
}

void MainWindow::_install_view(bool want_hdr) {
  View* old = view;
  // A recording of the floating picture stays on the overlay's view.
  Recording* moving = overlay ? nullptr : rec.get();
  if (old) {
    if (moving) moving->detach(*old);
    if (old->hdr() && _hdr && static_cast<View*>(_hdr.data()) == old) _hdr->shutdown();
  }

  View* fresh_view = nullptr;
  StepFn step_fn = [this](double dt) { return step(dt); };
  if (want_hdr) {
    HdrRingView* hv = parts.make_hdr_view(std::move(step_fn), s["hdr_level"].as_double());
    QPointer<HdrRingView> from(hv);
    // Queued: the swap never runs inside the HDR view's own frame.
    connect(hv, &HdrRingView::failed, this, slot([this, from](const QString& reason) { _hdr_failed(from, reason); }),
            Qt::QueuedConnection);
    // The monitor's colour table is made while the window is built and the
    // view starts, rather than once the view has found the monitor itself.
    if (const std::optional<hdr::DisplayInfo> facts = parts.display_of(winId())) hv->make_table_ahead(*facts);
    _hdr = hv;
    fresh_view = hv;
  } else {
    fresh_view = parts.make_view(std::move(step_fn));
    _hdr = nullptr;
  }
  fresh_view->dev = dev;

  fresh_view->mouse.double_click = [this](QMouseEvent* e) { _drag_start(e); };
  _grab_end();
  fresh_view->mouse.press = [this](QMouseEvent* e) { _look_start(e); };
  fresh_view->mouse.wheel = [this](QWheelEvent* e) { _look_wheel(e); };
  fresh_view->mouse.move = [this](QMouseEvent* e) { _drag_move(e); };
  fresh_view->mouse.release = [this](QMouseEvent* e) { _drag_end(e); };

  if (old) fresh_view->caption = old->caption;
  view = fresh_view;

  if (!_view_holder) {
    _view_holder = new QWidget(this);
    _view_layout = new QVBoxLayout(_view_holder);
    _view_layout->setContentsMargins(0, 0, 0, 0);
    _view_layout->setSpacing(0);
    setCentralWidget(_view_holder);
  }
  QWidget* fresh = view->widget(_view_holder);
  while (QLayoutItem* item = _view_layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Later, not now: the container owns the old view's window, which may
      // still be inside its own code.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  _view_layout->addWidget(fresh);

  frames->hdr = _frames_hdr();
  if (moving) {
    moving->attach(*view);
    _view_rate();
  }
  _hdr_labels();
}

void MainWindow::_choose_view() {
  if (_done) return;
  const bool showing_hdr = view != nullptr && view->hdr();
  // Installing a view brings the labels up to date itself.
  if (_hdr_wanted() != showing_hdr)
    _install_view(!showing_hdr);
  else
    _hdr_labels();
}

void MainWindow::_hdr_failed(const QPointer<HdrRingView>& from, const QString& reason) {
  // A view replaced before its report arrived failed late: nothing to do.
  if (!from || static_cast<View*>(from.data()) != view) return;
  _hdr_wanted();
  if (_hdr_key && _hdr_key->second) {
    _hdr_note = reason;
    _hdr_refused = _hdr_key;
  } else {
    _hdr_note.clear();
    _hdr_refused.reset();
  }
  _install_view(false);
}

void MainWindow::_hdr_labels() {
  HdrRingView* hv = overlay ? nullptr : _hdr_view();
  const bool showing = hv != nullptr;
  std::optional<hdr::DisplayInfo> info;
  if (showing) info = hv->info ? hv->info : parts.display_of(winId());
  if (showing && info)
    app::HDR_NOW().info.emplace(info_json(*info));
  else
    app::HDR_NOW().info.reset();

  if (auto it = slider_labels.find("hdr_level"); it != slider_labels.end() && it->second.first)
    it->second.first->setText(QString::fromStdString(it->second.second(s["hdr_level"].as_double())));

  if (auto it = checks.find("hdr"); it != checks.end() && it->second) {
    QString tip;
    if (showing) {
      tip = QStringLiteral("Showing in HDR: the monitor's own primaries, light above white for rising rings.");
    } else if (!_hdr_note.isEmpty() && _hdr_refused) {
      tip = QStringLiteral("HDR could not be shown: ") + _hdr_note;
      // A tool tip that looks like markup is read as markup: the reason is
      // the HDR view's own text, shown as it is.
      if (Qt::mightBeRichText(tip)) tip = Qt::convertFromPlainText(tip);
    } else if (!_hdr_available()) {
      tip = QStringLiteral("HDR output is not available on this computer.");
    } else {
      tip = QStringLiteral("Shown in HDR when the monitor this window is on is in HDR mode.");
    }
    it->second->setToolTip(tip);
  }
  _rec_hdr_state();
}

}  // namespace pellium
