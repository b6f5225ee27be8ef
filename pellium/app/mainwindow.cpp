// The main window's construction and its frame step.
#include "pellium/app/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <cmath>

#include "pellium/app/eqwindow.h"
#include "pellium/audio/engine.h"
#include "pellium/devview/devview.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis.h"
#include "pellium/frames/frames.h"
#include "pellium/hdrview/level.h"
#include "pellium/hdrview/view.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/recorder/paths.h"
#include "pellium/render/ringview.h"
#include "pellium/settings/tables.h"
#include "pellium/spectrum/hue.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/notify.h"
#include "platform/keys/keys.h"
#include "platform/session/session.h"

namespace pellium {

namespace {

// The stem names of a "stem_picks" setting.
stems::Picks stem_picks(const Json& list) {
  const std::vector<std::string> names = texts_of(list);
  return stems::Picks(names.begin(), names.end());
}

// Fills only the members left empty, so services handed in by the caller stay as given, including
// an engine factory that returns null. The order matters: usage reads hdr_available, and the
// default save copies paths, so each must be set before the line that dereferences it.
void fill_parts(WindowParts& p) {
  // Whether the HDR view may be used decides first: the usage report
  // gathers monitor HDR facts only in a run that can show that view.
  if (!p.hdr_available) p.hdr_available = hdr_view_available();
  if (!p.usage) p.usage = usage::start_for_app(*p.hdr_available);
  if (!p.engine) p.engine = [](RingAnalyzer& an) { return std::make_unique<audio::AudioEngine>(an); };
  if (!p.now_playing) p.now_playing = [] { return std::make_unique<NowPlaying>(); };
  if (!p.keys) p.keys = std::make_shared<keys::X11Keys>();
  if (!p.compositor) p.compositor = std::make_shared<desktop::X11Desktop>();
  if (!p.clock) p.clock = monotonic_seconds;
  if (!p.paths) p.paths = app::SETTINGS_PATHS();
  // The lambda keeps its own copy of the paths, so changing p.paths afterwards does not redirect
  // the saves.
  if (!p.save) p.save = [paths = *p.paths](const Settings& s) { app::save_settings(s, paths); };
  if (!p.open_url) p.open_url = [](const QUrl& u) { return QDesktopServices::openUrl(u); };
  if (!p.warn)
    p.warn = [](QWidget* parent, const QString& t, const QString& text) { QMessageBox::warning(parent, t, text); };
  if (!p.make_view) p.make_view = [](StepFn step) -> View* { return new RingView(std::move(step)); };
  if (!p.make_hdr_view)
    p.make_hdr_view = [](StepFn step, double level) { return new HdrRingView(std::move(step), level); };
  if (!p.native_wayland) p.native_wayland = session::native_wayland();
  if (!p.tray_available) p.tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  if (!p.notify)
    p.notify = [](const QString& title, const QString& text) { desktop::notify(title, title, text, 4000); };
  if (!p.display_of)
    p.display_of = [](WId id) { return display_of(static_cast<display::HWND>(id)); };
}
}  // namespace

MainWindow::MainWindow(bool dev_mode) : MainWindow(dev_mode, WindowParts{}) {}

MainWindow::MainWindow(bool dev_mode, WindowParts p) : QMainWindow(nullptr), parts(std::move(p)) {
  // Must come first: the lines below dereference parts.paths and call the engine, title and clock
  // members without checking them.
  fill_parts(parts);
  // Nothing the construction sets is the user's change: the report goes
  // live (_usage_live) only at the end.
  s = app::load_settings(*parts.paths);
  usage = parts.usage;
  set_model(s["hue_model"].as_text());
  // The analyser takes the same clock as now_s(), so a supplied clock drives both. It is made
  // before the engine, which is built over it, and being declared earlier it is also destroyed
  // later.
  an = std::make_unique<RingAnalyzer>(parts.clock);
  an->set_rings(ring_count(s["rings"].as_double()));
  audio = parts.engine(*an);
  if (audio) {
    // The engine receives its saved choices here, before _open_source below opens the saved
    // source.
    audio->passthrough.store(s["passthrough"].as_text());
    // A missing or non-text "last_real" becomes an empty optional, not an empty string.
    const Json& last = s.get("last_real", Json());
    audio->last_real.store(last.is_text() ? std::optional<std::string>(last.as_text()) : std::nullopt);
    audio->set_stems(s["stems"].as_text(), stem_picks(s["stem_picks"]));
  }
  _shadow();
  now = parts.now_playing();
  // The frame maker must exist before _install_view, since step() dereferences it. The levels
  // pointer set below has an empty owner: it points into the engine without keeping it alive or
  // freeing it. That holds because frames is declared after audio and so is destroyed first.
  frames = std::make_unique<FrameMaker>(*an, s);
  // The engine outlives the frame maker (it is made first and goes last).
  if (audio) frames->levels = std::shared_ptr<StemLevels>(std::shared_ptr<void>(), &audio->levels);
  if (dev_mode) dev = std::make_shared<DevOverlay>(*an, s);
  _dev_title = dev_mode;
  title = _title_text();
  setWindowTitle(title);
  setWindowIcon(QIcon(QString::fromStdString(app::ASSETS() + "/icon.png")));
  if (QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
    resize(window_size(screen->availableGeometry().size()));
  _install_view(_hdr_wanted());
  connect(this, &MainWindow::_apps_ready, this, slot([this](const Json& r) { _apps_arrived(r); }),
          Qt::QueuedConnection);
  connect(this, &MainWindow::_song_ready, this, slot([this](const Json& r) { _song_arrived(r); }),
          Qt::QueuedConnection);
  // Quitting the application without closing the window also reaches _shutdown. When both happen,
  // the _done flag makes the second call return at once.
  if (auto* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, slot([this] { _shutdown(); }));
  _build_panel();
  _hdr_labels();
  _build_tray();
  _shortcuts();
  _by_app([&] { _apply_on_top(s["on_top"].as_bool()); });
  _open_source(s["source"]);
  _poll_apps();
  // The timer is both a member and a child. Members are destroyed before the QObject base deletes
  // its children, and the timer leaves the parent's list as it goes, so it is not deleted twice.
  timer.setParent(this);
  connect(&timer, &QTimer::timeout, this, slot([this] { _tick(); }));
  timer.start(250);
  // The key timer is only wired here, not started.
  key_timer.setParent(this);
  connect(&key_timer, &QTimer::timeout, this, slot([this] { _poll_keys(); }));
  _usage_live = true;
  // The reported keys are gathered before the first settings report is sent below.
  for (const auto& key : s.keys())
    if (!app::contains(app::USAGE_LEFT_OUT, key)) _usage_keys.push_back(key);
  usage->settings(_usage_settings());
}

// The timers stop first so that no tick or key poll meets a half-destroyed window. The overlay is
// then released while the other members still exist. Destroying a joinable std::thread would end
// the program through std::terminate, hence the detach.
MainWindow::~MainWindow() {
  key_timer.stop();
  timer.stop();
  overlay.reset();
  // Workers still completing a recording end with the program; none may be
  // left joinable when the window goes.
  for (auto& f : _finishing)
    if (f.worker.joinable()) f.worker.detach();
}

// Each side is capped on its own, so the proportions may change: 1920 x 1080 free gives 1728 x
// 972, cut to 1280 x 760, while 1366 x 728 gives 1229 x 655.
QSize MainWindow::window_size(const QSize& available) {
  return {std::min(1280, static_cast<int>(0.9 * available.width())),
          std::min(760, static_cast<int>(0.9 * available.height()))};
}

// The one per-frame callback of every view: only the frame maker's work.
FrameValues MainWindow::step(double dt) { return (*frames)(dt); }

// insert() reports true only for a text not seen before, so an error repeated on every tick is
// logged once.
void MainWindow::_log_once(const std::string& what) {
  if (_logged.insert(what).second) qWarning("Orvane: %s", what.c_str());
}

// A song file open in the engine wins even when its title is empty. With neither a file nor a
// title reader the result is empty.
std::string MainWindow::_now_title() const {
  if (audio) {
    auto file = audio->file.read();
    if (file) return file->title;
  }
  return now ? now->title() : std::string();
}

Caption MainWindow::caption() const {
  // The title is read only where the caption shows it.
  const bool named = s.get("caption", false).truthy() && s.get("caption_song", false).truthy();
  return caption(named ? _now_title() : std::string());
}

// Missing settings count as off. With "caption" off the result is a default Caption, without even
// the program's name.
Caption MainWindow::caption(const std::string& song) const {
  if (!s.get("caption", false).truthy()) return {};
  Caption cap;
  cap.title = QStringLiteral("Orvane");
  if (s.get("caption_song", false).truthy()) cap.song = QString::fromStdString(song);
  return cap;
}

// Depends on "caption" alone; "caption_song" is applied by caption(song) itself.
std::string MainWindow::_song() const {
  if (!s.get("caption", false).truthy()) return {};
  return _now_title();
}

}  // namespace pellium
