// The side panel's frame, the order of its groups, and the two source
// groups: "Listen to" and "Stem Separator".
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/app/wheel.h"
#include "pellium/brand/brand.h"
#include "pellium/settings/tables.h"
#include "pellium/stems/stems.h"

namespace pellium {

using app::qs;
using app::status_line;

void MainWindow::_build_panel() {
  // The dock and its scroll area are put in place first and each group
  // goes into its column as soon as it is made, before anything asks a size
  // of it: under the application's style sheet a widget already styled is
  // styled again, with everything below it, each time it moves under
  // another parent.
  auto* panel = new QDockWidget(QStringLiteral("Orvane"), this);
  panel->setObjectName(QStringLiteral("panel"));
  panel->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  panel->setAllowedAreas(Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea);
  addDockWidget(Qt::RightDockWidgetArea, panel);
  auto* scroll = new QScrollArea(panel);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumWidth(320);
  panel->setWidget(scroll);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  scroll->setWidget(body);

  _panel_sources(column);
  _panel_groups(column);
  _panel_record(column);
  _panel_window(column);

  fps_label = new QLabel;
  column->addWidget(fps_label);
  fps_label->setStyleSheet(QStringLiteral("color: #666;"));
  column->addStretch(1);
  app::wheel_scrolls_area(*scroll);  // over the controls now in it
  brand::narrow_headings(*panel);
  dock = panel;  // built
}

void MainWindow::_panel_sources(QVBoxLayout* column) {
  auto* listen = new QGroupBox(QStringLiteral("Listen to"));
  column->addWidget(listen);
  auto* lv = new QVBoxLayout(listen);
  src_combo = new QComboBox;
  connect(src_combo, &QComboBox::activated, this, slot([this](int i) { _source_chosen(i); }));
  lv->addWidget(src_combo);
  _info_bar(lv, "source", {src_combo});
  status = status_line();
  lv->addWidget(status);

  pass_row = new QWidget;
  auto* ph = new QHBoxLayout(pass_row);
  ph->setContentsMargins(0, 0, 0, 0);
  pass_combo = new QComboBox;
  pass_combo->setToolTip(QStringLiteral("The speakers or headphones Orvane plays the device's sound on to."));
  connect(pass_combo, &QComboBox::activated, this, slot([this](int i) { _pass_chosen(i); }));
  ph->addWidget(new QLabel(QStringLiteral("Play through")));
  ph->addWidget(pass_combo, 1);
  lv->addWidget(pass_row);
  pass_status = status_line();
  lv->addWidget(pass_status);
  src_hint = status_line("#666");
  src_hint->setMinimumHeight(2 * QFontMetrics(src_hint->font()).lineSpacing());
  lv->addWidget(src_hint);
  _fill_sources();

  auto* split = new QGroupBox(QStringLiteral("Stem Separator"));
  column->addWidget(split);
  auto* sv = new QVBoxLayout(split);
  stem_combo = new QComboBox;
  for (const auto& [key, name] : stems::METHODS) stem_combo->addItem(qs(name), qs(key));
  // A method this build does not offer leaves the list without a choice.
  stem_combo->setCurrentIndex(stem_combo->findData(qs(s["stems"].is_text() ? s["stems"].as_text() : "")));
  connect(stem_combo, &QComboBox::activated, this,
          slot([this] { _set("stems", stem_combo->currentData().toString().toStdString()); }));
  sv->addWidget(stem_combo);
  _info_bar(sv, "stems", {stem_combo});

  auto* picks = new QHBoxLayout;
  std::vector<QWidget*> boxes;
  for (const auto& [key, label] : stems::LABELS) {
    auto* box = new QCheckBox(qs(label));
    box->setChecked(lists(s["stem_picks"], key));
    connect(box, &QCheckBox::toggled, this, slot([this] { _stem_picks(); }));
    stem_checks[std::string(key)] = box;
    picks->addWidget(box);
    boxes.push_back(box);
  }
  sv->addLayout(picks);
  _info_bar(sv, "stem_picks", {boxes[0], boxes[1]});
  stem_status = status_line();
  stem_status->setTextFormat(Qt::RichText);  // the tick colours the separator's word
  sv->addWidget(stem_status);
  _info_bar(sv, "stem_health", {stem_status});
  _stem_enable();
}

}  // namespace pellium
