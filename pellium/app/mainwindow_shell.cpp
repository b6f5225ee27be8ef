// The main window's shell operations: bringing it back, floating the picture,
// always on top, the tray icon, the shortcuts and the key poll, the title,
// and the help actions.
#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QUrlQuery>
#include <cmath>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/app/recstatus.h"
#include "pellium/devview/devview.h"
#include "pellium/frames/frames.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/recorder/paths.h"
#include "pellium/render/ringview.h"
#include "pellium/settings/tables.h"
#include "platform/desktop/desktop.h"
#include "platform/keys/keys.h"
#include "platform/session/session.h"

namespace pellium {

void MainWindow::bring_back() {
  if (overlay) toggle_overlay();
  if (isMinimized() || !isVisible()) showNormal();
  raise();
  activateWindow();
}

bool MainWindow::_frames_hdr() const {
  if (rec && rec->hdr()) return true;
  return view != nullptr && view->hdr() && !overlay;
}

void MainWindow::_view_rate() {
  const double fps = rec ? rec->fps() : 0.0;
  if (view) view->rec_fps = fps;
  if (overlay) overlay->view->rec_fps = fps;
}

namespace {

// The floating picture is see-through only where a compositing manager
// draws the screen; elsewhere its empty pixels are black and it would hide
// the whole desktop, so the picture stays in the window and the user learns
// why.
const char* const NO_FLOAT_TEXT =
    "The picture cannot float over the desktop: no compositing manager is running, so it would cover the whole "
    "screen in black. Turn on your desktop's compositing (or start one, such as picom or xcompmgr), then try "
    "again.";

// Native Wayland gives a program no way to put a window above the others;
// through XWayland it can (the program chooses it where it is installed).
const char* const WAYLAND_FLOAT_TEXT =
    "The picture cannot float over the desktop in this session: Wayland does not let a program keep a window "
    "above the other windows. The picture floats where XWayland is installed, unless QT_QPA_PLATFORM is set "
    "to wayland.";
const char* const WAYLAND_TOP_TEXT =
    "The window cannot stay on top in this session: Wayland does not let a program keep a window above the "
    "other windows. It can where XWayland is installed, unless QT_QPA_PLATFORM is set to wayland.";

}  // namespace

void MainWindow::toggle_overlay() {
  if (!overlay && *parts.native_wayland) {
    if (tray_overlay) tray_overlay->setChecked(false);
    _warn(QString::fromLatin1(WAYLAND_FLOAT_TEXT));
    return;
  }
  if (!overlay && !desktop::see_through(*parts.compositor)) {
    if (tray_overlay) tray_overlay->setChecked(false);
    _warn(QString::fromLatin1(NO_FLOAT_TEXT));
    return;
  }
  if (!overlay) {
    // On a Wayland session the float's keys reach the program only while
    // one of its windows has the focus, so the float takes it there.
    const bool takes_keys = session::wayland_session(session::facts_now());
    overlay = std::make_unique<OverlayWindow>([this](double dt) { return step(dt); }, takes_keys);
    overlay->view->dev = dev;
    overlay->view->on_key = slot([this](QKeyEvent* e) { _float_key(e); });
    overlay->setWindowIcon(windowIcon());
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (screen) overlay->setGeometry(screen->geometry());
    frames->hdr = _frames_hdr();
    hide();
    overlay->show();
    if (takes_keys) overlay->view->requestActivate();
    _down = {"leave"};
    key_timer.start(30);
    if (rec) rec->attach(*overlay->view);
    _view_rate();
    _float_notice();
  } else {
    key_timer.stop();
    if (rec && view) rec->attach(*view);
    overlay->close();
    overlay->deleteLater();
    overlay.reset();
    frames->hdr = _frames_hdr();
    show();
    activateWindow();
  }
  if (tray_overlay) tray_overlay->setChecked(overlay != nullptr);
  usage->action("overlay", Json::Object{{"v", overlay != nullptr}});
}

void MainWindow::_float_notice() {
  if (tray) {
    tray->showMessage(QStringLiteral("Orvane"),
                      QStringLiteral("Floating over the desktop. Ctrl+Shift+L, Esc or the tray icon brings the "
                                     "window back."),
                      windowIcon(), 4000);
  } else {
    parts.notify(QStringLiteral("Orvane"),
                 QStringLiteral("Floating over the desktop. Ctrl+Shift+L or Esc brings the window back, or start "
                                "Orvane again from the applications menu."));
  }
}

void MainWindow::_float_key(QKeyEvent* e) {
  const Qt::KeyboardModifiers mods = e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
  const bool esc = e->key() == Qt::Key_Escape;
  const bool leave = e->key() == Qt::Key_L && mods == (Qt::ControlModifier | Qt::ShiftModifier);
  if (overlay && !e->isAutoRepeat() && (esc || leave)) toggle_overlay();
}

void MainWindow::_apply_on_top(bool on) {
  if (on && *parts.native_wayland) {
    // Refused: the check box shows what holds, the saved choice stays for
    // a session that can keep it; only the user's own tick is answered.
    if (top_check) {
      QSignalBlocker block(top_check);
      top_check->setChecked(false);
    }
    if (_usage_live) _warn(QString::fromLatin1(WAYLAND_TOP_TEXT));
    return;
  }
  _set("on_top", on);
  if (top_check) {
    QSignalBlocker block(top_check);
    top_check->setChecked(on);
  }
  const bool was_visible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, on);
  if (was_visible) show();
}

void MainWindow::_show_normal() {
  showNormal();
  activateWindow();
}

void MainWindow::_build_tray() {
  _tray_menu = std::make_unique<QMenu>();
  QMenu* menu = _tray_menu.get();
  QAction* show_action = menu->addAction(QStringLiteral("Show Orvane"));
  connect(show_action, &QAction::triggered, this, slot([this] {
            if (overlay) toggle_overlay();
            _show_normal();
          }));
  tray_overlay = menu->addAction(QStringLiteral("Float over desktop"));
  tray_overlay->setCheckable(true);
  tray_overlay->setChecked(false);
  connect(tray_overlay, &QAction::triggered, this, slot([this] { toggle_overlay(); }));
  tray_rec = menu->addAction(QStringLiteral("Start recording"));
  connect(tray_rec, &QAction::triggered, this, slot([this] { toggle_recording(); }));
  menu->addSeparator();
  QAction* quit = menu->addAction(QStringLiteral("Quit"));
  connect(quit, &QAction::triggered, this, slot([this] { _quit(); }));
  _tray_icon();
}

void MainWindow::_tray_icon() {
  // Asked first: an icon made without a tray host is promised nowhere, and
  // on Wayland the toolkit complains of it at every start.
  if (tray || _done || !parts.tray_available()) return;
  tray = new QSystemTrayIcon(windowIcon(), this);
  tray->setToolTip(rec ? windowTitle() : QStringLiteral("Orvane"));
  tray->setContextMenu(_tray_menu.get());
  connect(tray, &QSystemTrayIcon::activated, this,
          slot([this](QSystemTrayIcon::ActivationReason r) { _tray_clicked(static_cast<int>(r)); }));
  tray->show();
}

void MainWindow::_shortcuts() {
  auto add = [this](const char* key, std::function<void()> action) {
    auto* sc = new QShortcut(QKeySequence(QString::fromLatin1(key)), this);
    sc->setContext(Qt::ApplicationShortcut);
    connect(sc, &QShortcut::activated, this, slot(std::move(action)));
  };
  add("H", [this] { toggle_panel(); });
  add("E", [this] { toggle_equalizer(); });
  add("F11", [this] { toggle_fullscreen(); });
  add("Escape", [this] { _escape(); });
  add("Ctrl+Shift+L", [this] { toggle_overlay(); });
  add("Ctrl+R", [this] { toggle_recording(); });
  if (dev) {
    add("F8", [this] { _dev_key("dev_show"); });
    add("F9", [this] { _dev_key("dev_log"); });
    add("F10", [this] { _dev_key("dev_what"); });
  }
}

void MainWindow::toggle_panel() { dock->setVisible(dock->isHidden()); }

void MainWindow::toggle_fullscreen() {
  if (isFullScreen()) {
    if (_was_maximized)
      showMaximized();
    else
      showNormal();
    dock->setVisible(_dock_was_visible);
  } else {
    _dock_was_visible = dock->isVisible();
    _was_maximized = isMaximized();
    dock->hide();
    showFullScreen();
  }
}

void MainWindow::_escape() {
  if (eq_win && eq_win->isActiveWindow()) {
    toggle_equalizer();
  } else if (overlay) {
    toggle_overlay();
  } else if (isFullScreen()) {
    toggle_fullscreen();
  }
}

void MainWindow::_dev_key(const std::string& name) {
  if (!dev) return;
  if (name == "dev_show") {
    dev->visible = !dev->visible;
  } else if (name == "dev_log") {
    if (!dev->rise) dev->log = !dev->log;
  } else if (name == "dev_what") {
    dev->next_what();
  }
}

void MainWindow::_tray_clicked(int reason) {
  // One click is how a tray icon is used on this desktop; a double click
  // still does the same.
  if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
  if (overlay) {
    toggle_overlay();
  } else {
    showNormal();
    raise();
    activateWindow();
  }
}

void MainWindow::_poll_keys() {
  if (!overlay) return;
  using namespace keys;
  keys::KeyWorld& k = *parts.keys;
  std::set<std::string> now_down;
  if (keys_down(k, {VK_CONTROL, VK_SHIFT, 0x4C})) now_down.insert("leave");
  if (keys_down(k, {VK_ESCAPE})) now_down.insert("leave_esc");
  if (keys_down(k, {VK_CONTROL, 0x52}) && !keys_down(k, {VK_SHIFT})) now_down.insert("rec");
  if (dev) {
    if (keys_down(k, {0x77})) now_down.insert("dev_show");
    if (keys_down(k, {0x78})) now_down.insert("dev_log");
    if (keys_down(k, {0x79})) now_down.insert("dev_what");
  }
  std::set<std::string> fresh;
  for (const auto& n : now_down)
    if (!_down.count(n)) fresh.insert(n);
  _down = now_down;
  for (const char* name : {"dev_show", "dev_log", "dev_what"})
    if (fresh.count(name)) _dev_key(name);
  if (fresh.count("rec")) toggle_recording();
  if (fresh.count("leave") || fresh.count("leave_esc")) toggle_overlay();
}

void MainWindow::_update_title() {
  const QString text = rec ? app::rec_title(rec->seconds()) : title;
  setWindowTitle(text);
  if (tray) tray->setToolTip(text);
  if (tray_rec) tray_rec->setText(rec ? QStringLiteral("Stop recording") : QStringLiteral("Start recording"));
}

QString MainWindow::_title_text() const {
  return QStringLiteral("Orvane v3.2.0") + (_dev_title ? QStringLiteral(" (developer)") : QString());
}

void MainWindow::_open_videos() {
  QString folder;
  try {
    const std::string path = recorder::default_output_path("x");
    folder = QFileInfo(QString::fromStdString(path)).absolutePath();
  } catch (...) {
    // Not being able to make the folder changes nothing else.
    return;
  }
  // Without a file manager for folders nothing would show: the user is told
  // where the videos are instead.
  if (!parts.open_url(QUrl::fromLocalFile(folder)))
    _warn(QStringLiteral("Could not open a file manager. Your videos are saved in:\n") + folder);
}

QUrl MainWindow::_bug_url() const {
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("product"), QStringLiteral("app"));
  q.addQueryItem(QStringLiteral("version"), app::qs(app::APP_VERSION));
  QUrl url(QString::fromStdString(app::BUG_URL()));
  url.setQuery(q);
  return url;
}

void MainWindow::report_bug() {
  const QUrl url = _bug_url();
  if (!parts.open_url(url))
    parts.warn(this, QStringLiteral("Orvane"),
               QStringLiteral("Could not open your browser. To report a bug, go to:\n") + url.toString());
}

}  // namespace pellium
