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
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <cmath>

#include "pellium/app/tables.h"
#include "pellium/audio/engine.h"
#include "pellium/devview/devview.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis.h"
#include "pellium/frames/frames.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/recorder/paths.h"
#include "pellium/render/ringview.h"
#include "pellium/spectrum/hue.h"
#include "platform/keys/keys.h"

namespace pellium {

namespace {
constexpr int SLIDER_STEPS = 1000;  // a slider's positions 0..1 in steps of 0.001


void fill_parts(WindowParts& p) {
  if (!p.usage) p.usage = usage::start_for_app();
  if (!p.engine) p.engine = [](RingAnalyzer& an) { return std::make_unique<audio::AudioEngine>(an); };
  if (!p.now_playing) p.now_playing = [] { return std::make_unique<NowPlaying>(); };
  if (!p.keys) p.keys = std::make_shared<keys::X11Keys>();
  if (!p.clock) p.clock = monotonic_seconds;
  if (!p.paths) p.paths = app::SETTINGS_PATHS();
  if (!p.save) p.save = [paths = *p.paths](const Settings& s) { app::save_settings(s, paths); };
  if (!p.open_url) p.open_url = [](const QUrl& u) { return QDesktopServices::openUrl(u); };
  if (!p.warn)
    p.warn = [](QWidget* parent, const QString& t, const QString& text) { QMessageBox::warning(parent, t, text); };
}
}  // namespace

MainWindow::MainWindow(bool dev_mode, WindowParts p) : parts(std::move(p)) {
  fill_parts(parts);
  _dev_title = dev_mode;
  title = _title_text();
  setWindowTitle(title);
  setWindowIcon(QIcon(QString::fromStdString(app::ASSETS() + "/icon.png")));

  s = app::load_settings(*parts.paths);
  usage = parts.usage;
  set_model(s["hue_model"].as_text());
  an = std::make_unique<RingAnalyzer>(parts.clock);
  an->set_rings(s["ring_count"].as_double());
  audio = parts.engine(*an);
  now = parts.now_playing();
  frames = std::make_unique<FrameMaker>(*an, s);
  if (dev_mode) dev = std::make_shared<DevOverlay>(*an, s);

  auto* v = new RingView([this](double dt) { return step(dt); });
  view = v;
  view->dev = dev;
  setCentralWidget(view->widget(this));
  resize(1100, 700);

  if (auto* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, slot([this] { _shutdown(); }));
  _build_panel();
  key_timer.setInterval(30);
  connect(&key_timer, &QTimer::timeout, this, slot([this] { _poll_keys(); }));
  _build_tray();
  _shortcuts();

  _by_app([&] {
    _apply_on_top(s["on_top"].as_bool());
    if (audio) {
      try {
        audio->open(s["source"]);
      } catch (const std::exception& e) {
        audio->set_status(std::string("Could not open the saved source: ") + e.what());
      }
    }
  });
  if (now) {
    const Json& src = s["source"];
    if (src.size() >= 2 && src.as_array()[0] == Json("app")) now->set_exe(src.as_array()[1].as_text());
  }
  tick_timer.setInterval(250);
  connect(&tick_timer, &QTimer::timeout, this, slot([this] { _tick(); }));
  tick_timer.start();

  _usage_live = true;
  for (const auto& key : s.keys())
    if (!app::contains(app::USAGE_LEFT_OUT, key)) _usage_keys.push_back(key);
  usage->settings(_usage_settings());
}

MainWindow::~MainWindow() {
  key_timer.stop();
  tick_timer.stop();
  overlay.reset();
  // Workers still completing a recording end with the program; none may be
  // left joinable when the window goes.
  for (auto& f : _finishing)
    if (f.worker.joinable()) f.worker.detach();
}

FrameValues MainWindow::step(double dt) { return (*frames)(dt); }

}  // namespace pellium
