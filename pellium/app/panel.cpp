// The side panel and the window's event filter over its sliders.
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
}  // namespace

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
