// The panel's slider groups ("Rings", "Response" and the sliders that open
// "Display"), the compact equaliser with its window button, the tempo row,
// and the slider rows themselves.
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/base/numbers.h"
#include "pellium/dsp/analyzer.h"
#include "pellium/dsp/axis.h"
#include "pellium/eq/curve.h"
#include "pellium/settings/tables.h"

namespace pellium {

using app::qs;

void MainWindow::_panel_groups(QVBoxLayout* column) {
  // The map holds bare pointers to sliders. _slider enters each new one under its key as the
  // groups are built below.
  sliders.clear();
  for (const auto& g : app::GROUPS) {
    auto* box = new QGroupBox(qs(g.title));
    column->addWidget(box);
    auto* form = new QFormLayout(box);
    // Only the first count entries of keys belong to the group; the search stops there so that the
    // rest of the array is not matched.
    const auto* keys_end = g.keys.begin() + g.count;
    // The rows keep the order of PARAMS, whatever the group lists first.
    for (const auto& p : app::PARAMS) {
      if (std::find(g.keys.begin(), keys_end, p.key) == keys_end) continue;
      const std::string key(p.key);
      QWidget* field = _slider(key, p.text);
      form->addRow(qs(p.label), field);
      // _info_bar throws for a key without help text, so the key is looked up first and a slider
      // without one simply gets no bar.
      if (app::info_of(key)) _info_bar(form, key, {form->labelForField(field)});
    }
    // The hand-built rows follow the group's sliders and are chosen by exact title. If a title
    // changes in GROUPS without changing here, its rows are not built and members such as eq_mini
    // or bpm_spin are not set.
    if (g.title == "Rings") _panel_rings(form);
    if (g.title == "Response") _panel_response(form);
    if (g.title == "Display") _panel_display(form);
  }
}

void MainWindow::_panel_rings(QFormLayout* form) {
  form->addRow(new QLabel(QStringLiteral("Equalizer")));
  QStringList shown;
  for (const std::string& k : texts_of(s["eq_show"])) shown << qs(k);
  // Without a stored text the weight curve is the active one.
  const QString active = s["eq_active"].is_text() ? qs(s["eq_active"].as_text()) : eq::key(eq::WEIGHT);
  eq_mini = new EqCurve(s["eq"], s["weq"], true, active, nullptr, shown);
  // The three handlers also receive eq_mini, which tells them which curve widget the change came
  // from.
  connect(eq_mini, &EqCurve::changed, this,
          slot([this](const QString& which, const EqPoints& pts, bool final) {
            _eq_changed(which, pts, final, eq_mini);
          }));
  connect(eq_mini, &EqCurve::selected, this, slot([this](const QString& which) { _eq_selected(which, eq_mini); }));
  connect(eq_mini, &EqCurve::visible, this, slot([this](const QStringList& on) { _eq_shown(on, eq_mini); }));
  form->addRow(eq_mini);

  eq_btn = new QPushButton(QStringLiteral("Open in its own window  (E)"));
  eq_btn->setToolTip(QStringLiteral("The equalizer in a larger window that floats above the ring."));
  connect(eq_btn, &QPushButton::clicked, this, slot([this] { toggle_equalizer(); }));
  form->addRow(eq_btn);
}

void MainWindow::_panel_response(QFormLayout* form) {
  auto* tempo = new QHBoxLayout;
  tempo_auto = new QCheckBox(QStringLiteral("Auto"));
  tempo_auto->setChecked(s["tempo_auto"].as_bool());
  bpm_spin = new QDoubleSpinBox;
  // Range and decimals come before the value, because the spin box clamps and rounds what it is
  // given. With its default maximum of 99.99, a stored 120 would show as 99.99. A stored 300 shows
  // as 240, but is not written back, as the signal is connected later.
  bpm_spin->setRange(40.0, 240.0);
  bpm_spin->setDecimals(1);
  bpm_spin->setSuffix(QStringLiteral(" BPM"));
  bpm_spin->setValue(s["bpm"].as_double());
  // The number can be edited only while Auto is off. This sets the starting state; later switches
  // go through _tempo_mode.
  bpm_spin->setEnabled(!s["tempo_auto"].as_bool());
  connect(tempo_auto, &QCheckBox::toggled, this, slot([this](bool on) { _tempo_mode(on); }));
  connect(bpm_spin, &QDoubleSpinBox::valueChanged, this, slot([this](double x) { _set("bpm", x); }));
  tempo->addWidget(tempo_auto);
  tempo->addWidget(bpm_spin);
  form->addRow(QStringLiteral("Tempo"), tempo);
  // The row's field is a layout, not a widget, so only the label "Tempo" brings up the help.
  _info_bar(form, "tempo", {form->labelForField(tempo)});

  bpm_label = new QLabel;
  bpm_label->setTextFormat(Qt::PlainText);
  bpm_label->setStyleSheet(QStringLiteral("color: #888;"));
  form->addRow(QString(), bpm_label);
}

// The setting holds a position from 0 to 1 and the slider whole units from 0 to scale. The row
// returned has no parent yet; the caller's form takes it over.
QWidget* MainWindow::_slider(const std::string& key, ValueText fmt) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* slider = new QSlider(Qt::Horizontal);
  // "rings" moves one ring stop per unit, its value the stop's index.
  const double scale = key == "rings" ? static_cast<double>(RING_STEPS.size() - 1) : 1000.0;
  slider->setRange(0, static_cast<int>(scale));
  // Set before anything is wired, so building the row changes nothing.
  const double p = s[key].as_double();
  // With scale 1000 a stored 0.25 becomes unit 250. If there were five ring stops, scale would be
  // 4 and a stored 0.5 would select stop 2.
  slider->setValue(static_cast<int>(round_half_even_int(p * scale)));
  // The stored position's own text, until the slider first moves.
  auto* label = new QLabel(QString::fromStdString(fmt(p)));
  label->setMinimumWidth(78);
  slider_labels[key] = {label, fmt};

  connect(slider, &QSlider::valueChanged, this, slot([this, key, label, fmt, scale](int x) {
            const double at = static_cast<double>(x) / scale;
            label->setText(QString::fromStdString(fmt(at)));
            if (key == "rings") {
              // The ring count is derived from the position, stored beside it and given to the
              // analyzer before _set runs, so whatever _set sets off already finds the new count.
              const int n = ring_count(at);
              s.set("ring_count", n);
              an->set_rings(n);
            }
            _set(key, at);
          }));
  // These signals report the handle being held, moved and let go. Clicks on the track are caught
  // by eventFilter, which calls the same hold and let-go methods.
  connect(slider, &QSlider::sliderPressed, this, slot([this, key] { _slider_hold(key); }));
  connect(slider, &QSlider::sliderMoved, this, slot([this, key] { _slider_moved(key); }));
  connect(slider, &QSlider::sliderReleased, this, slot([this, key] { _slider_let_go(key); }));
  // eventFilter casts every object it finds in this map to QSlider without checking, so nothing
  // else may be entered.
  _slider_keys[slider] = key;
  slider->installEventFilter(this);

  layout->addWidget(slider, 1);
  layout->addWidget(label);
  // The scale is kept with the slider, since a position cannot be turned into units without it.
  sliders[key] = {slider, scale};
  return row;
}

}  // namespace pellium
