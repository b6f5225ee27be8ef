// The main window's construction, its panel of the controls the shell reads,
// and the settings setter.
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

QString qs(std::string_view t) { return QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())); }

void fill_parts(WindowParts& p) {
  if (!p.usage) p.usage = std::make_shared<usage::OffTracker>();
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

void MainWindow::_set(const std::string& key, const Json& value, bool by_app) {
  auto body = [&] { _set_value(key, value); };
  if (by_app)
    _by_app(body);
  else
    _user_change(body);
  _save();
}

void MainWindow::_save() { parts.save(s); }

void MainWindow::_set_value(const std::string& key, const Json& value) {
  s.set(key, value);
  // Knock-ons: at most one shape; Diffusion and its two halves agree.
  if (app::contains(app::SHAPES, key) && value.truthy())
    for (auto other : app::SHAPES)
      if (other != key) s.set(other, false);
  if (key == "blend") {
    s.set("blend_vocal", value);
    s.set("blend_inst", value);
  }
  if (key == "rings") {
    s.set("ring_count", ring_count(value.as_double()));
    an->set_rings(s["ring_count"].as_double());
  }
  if (key == "hue_model" && value.is_text()) set_model(value.as_text());
  // The panel shows what the settings hold.
  for (const auto& [k, slider] : sliders) {
    QSignalBlocker block(slider);
    const double p = s[k].as_double();
    slider->setValue(static_cast<int>(std::lround(p * SLIDER_STEPS)));
    auto& [label, text] = slider_labels.at(k);
    label->setText(QString::fromStdString(text(p)));
  }
  for (const auto& [k, box] : checks) {
    QSignalBlocker block(box);
    box->setChecked(s[k].as_bool());
  }
  if (bpm_spin) {
    QSignalBlocker block(bpm_spin);
    bpm_spin->setValue(s["bpm"].as_double());
  }
}

void MainWindow::_slider(QSlider* slider, const std::string& key) {
  _slider_keys[slider] = key;
  slider->installEventFilter(this);
  connect(slider, &QSlider::sliderPressed, this, slot([this, key] { _slider_hold(key); }));
  connect(slider, &QSlider::sliderMoved, this, slot([this, key] { _slider_moved(key); }));
  connect(slider, &QSlider::sliderReleased, this, slot([this, key] { _slider_let_go(key); }));
  connect(slider, &QSlider::valueChanged, this,
          slot([this, key](int v) { _set(key, static_cast<double>(v) / SLIDER_STEPS); }));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
  auto it = _slider_keys.find(watched);
  if (it != _slider_keys.end()) try {
      auto* slider = static_cast<QSlider*>(watched);
      const auto t = e->type();
      if (t == QEvent::MouseButtonPress || t == QEvent::MouseButtonDblClick || t == QEvent::MouseButtonRelease) {
        auto* me = static_cast<QMouseEvent*>(e);
        const int hint = slider->style()->styleHint(QStyle::SH_Slider_AbsoluteSetButtons) |
                         slider->style()->styleHint(QStyle::SH_Slider_PageSetButtons);
        const bool sets = (hint & static_cast<int>(me->button())) != 0;
        if (t != QEvent::MouseButtonRelease) {
          if (sets && me->buttons() == me->button()) _slider_hold(it->second, true);
        } else if (sets && !slider->isSliderDown()) {
          _slider_let_go(it->second);
        }
      }
    } catch (...) {
      // The hold is only bookkeeping for the report; the slider goes on.
    }
  return QMainWindow::eventFilter(watched, e);
}

void MainWindow::_build_panel() {
  dock = new QDockWidget(QStringLiteral("Orvane"), this);
  dock->setObjectName(QStringLiteral("panel"));
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);

  auto add_slider = [&](QFormLayout* form, const app::Param& p) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, SLIDER_STEPS);
    slider->setValue(static_cast<int>(std::lround(s[p.key].as_double() * SLIDER_STEPS)));
    auto* label = new QLabel(QString::fromStdString(p.text(s[p.key].as_double())));
    label->setMinimumWidth(80);
    h->addWidget(slider);
    h->addWidget(label);
    form->addRow(qs(p.label), row);
    const std::string key(p.key);
    sliders[key] = slider;
    slider_labels[key] = {label, p.text};
    _slider(slider, key);
  };
  for (const auto& g : app::GROUPS) {
    auto* box = new QGroupBox(qs(g.title));
    auto* form = new QFormLayout(box);
    for (int i = 0; i < g.count; ++i) add_slider(form, *app::find_param(g.keys[static_cast<std::size_t>(i)]));
    col->addWidget(box);
  }

  auto* looks = new QGroupBox(QStringLiteral("Picture"));
  auto* lv = new QFormLayout(looks);
  for (const auto& c : app::CHECKS) {
    auto* box = new QCheckBox(qs(c.label));
    box->setChecked(s[c.key].as_bool());
    if (app::contains(app::INDENTED, c.key)) box->setProperty("child", true);
    if (app::contains(app::HALF_INDENTED, c.key)) box->setProperty("orb", true);
    const std::string key(c.key);
    checks[key] = box;
    connect(box, &QCheckBox::toggled, this, slot([this, key](bool on) { _set(key, on); }));
    lv->addRow(box);
  }
  for (auto key : {"sphere_sharp", "sphere_smoke"}) add_slider(lv, *app::find_param(key));
  col->addWidget(looks);

  auto* tempo = new QGroupBox(QStringLiteral("Tempo"));
  auto* tv = new QFormLayout(tempo);
  bpm_spin = new QDoubleSpinBox;
  bpm_spin->setRange(40.0, 240.0);
  bpm_spin->setDecimals(1);
  bpm_spin->setSuffix(QStringLiteral(" BPM"));
  bpm_spin->setValue(s["bpm"].as_double());
  connect(bpm_spin, &QDoubleSpinBox::valueChanged, this, slot([this](double v) { _set("bpm", v); }));
  tv->addRow(bpm_spin);
  col->addWidget(tempo);

  auto* record = new QGroupBox(QStringLiteral("Record"));
  auto* rv = new QFormLayout(record);
  res_combo = new QComboBox;
  for (std::size_t i = 0; i < recorder::RESOLUTIONS.size(); ++i)
    res_combo->addItem(qs(recorder::RESOLUTIONS[i].label), static_cast<int>(i));
  res_combo->setCurrentIndex(res_combo->findData(static_cast<int>(s["rec_res"].as_int())));
  fps_combo = new QComboBox;
  for (int fps : recorder::FRAME_RATES) fps_combo->addItem(QStringLiteral("%1 fps").arg(fps), fps);
  fps_combo->setCurrentIndex(fps_combo->findData(static_cast<int>(s["rec_fps"].as_int())));
  connect(res_combo, &QComboBox::activated, this,
          slot([this](int i) { _set("rec_res", res_combo->itemData(i).toInt()); }));
  connect(fps_combo, &QComboBox::activated, this,
          slot([this](int i) { _set("rec_fps", fps_combo->itemData(i).toInt()); }));
  rv->addRow(QStringLiteral("Size"), res_combo);
  rv->addRow(QStringLiteral("Rate"), fps_combo);
  auto* videos = new QPushButton(QStringLiteral("Open videos folder"));
  connect(videos, &QPushButton::clicked, this, slot([this] { _open_videos(); }));
  rv->addRow(videos);
  col->addWidget(record);

  auto* win = new QGroupBox(QStringLiteral("Window"));
  auto* wv = new QVBoxLayout(win);
  auto* full = new QPushButton(QStringLiteral("Full screen  (F11)"));
  connect(full, &QPushButton::clicked, this, slot([this] { toggle_fullscreen(); }));
  auto* floating = new QPushButton(QStringLiteral("Float over desktop  (Ctrl+Shift+L to leave)"));
  floating->setObjectName(QStringLiteral("float"));
  connect(floating, &QPushButton::clicked, this, slot([this] { toggle_overlay(); }));
  on_top_box = new QCheckBox(QStringLiteral("Always on top"));
  on_top_box->setChecked(s["on_top"].as_bool());
  connect(on_top_box, &QCheckBox::toggled, this, slot([this](bool on) { _apply_on_top(on); }));
  auto* bug = new QPushButton(QStringLiteral("Report a bug"));
  bug->setObjectName(QStringLiteral("bug_btn"));
  connect(bug, &QPushButton::clicked, this, slot([this] { report_bug(); }));
  for (QWidget* w : std::initializer_list<QWidget*>{full, floating, on_top_box, bug}) wv->addWidget(w);
  col->addWidget(win);
  col->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setWidget(body);
  dock->setWidget(scroll);
  addDockWidget(Qt::RightDockWidgetArea, dock);
}

}  // namespace pellium
