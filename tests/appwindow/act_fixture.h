#pragma once
// A window over test parts with the panel's family widgets to hand: the
// Diffusion boxes, the stem boxes, the fold rows and buttons and the ball's
// slider rows, wired as the panel wires them, made here when the window's
// own panel made none.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QToolButton>
#include <memory>

#include "pellium/app/mainwindow.h"
#include "pellium/app/store.h"
#include "pellium/app/tables.h"
#include "pellium/stems/stems.h"
#include "tests/appwindow/fixture.h"

namespace pellium::testing {

inline void give_families(MainWindow& w, QWidget* host) {
  if (w.fold_form && !w.blend_boxes.empty() && !w.stem_checks.empty()) return;
  auto* form = new QFormLayout(host);
  w.fold_form = form;
  for (const auto& c : app::FOLDING) {
    const std::string key(c);
    auto* btn = new QToolButton;
    w.fold_btns[key] = btn;
    QObject::connect(btn, &QToolButton::clicked, &w, [&w, key] { w._fold(key); });
    form->addRow(QString(), btn);
    w.fold_rows[key] = {};
  }
  auto row_under = [&](const std::string& fold, QWidget* widget) {
    form->addRow(QString(), widget);
    w.fold_rows[fold].push_back(widget);
  };
  for (const char* k : {"blend_vocal", "blend_inst"}) {
    auto* box = new QCheckBox(QString::fromLatin1(k));
    w.blend_boxes[k] = box;
    QObject::connect(box, &QCheckBox::toggled, &w, [&w] { w._blend_child(); });
    row_under("blend", box);
  }
  for (const char* k : {"sphere_sharp", "sphere_smoke"}) {
    auto* row = new QLabel(QString::fromLatin1(k));
    w.ball_rows[k] = row;
    row_under("sphere", row);
  }
  const std::pair<const char*, const char*> under[] = {
      {"rise", "rise_kernel"}, {"rect", "rect_fit"}, {"caption", "caption_song"}};
  for (const auto& [fold, k] : under) row_under(fold, new QLabel(QString::fromLatin1(k)));
  for (auto k : stems::STEMS) {
    auto* box = new QCheckBox(QString::fromUtf8(k.data(), static_cast<qsizetype>(k.size())));
    box->setChecked(true);
    w.stem_checks[std::string(k)] = box;
    QObject::connect(box, &QCheckBox::toggled, &w, [&w] { w._stem_picks(); });
    form->addRow(QString(), box);
  }
  if (!w.stem_combo) {
    w.stem_combo = new QComboBox(host);
    for (const auto& [key, name] : stems::METHODS)
      w.stem_combo->addItem(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                            QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
  }
  if (!w.model_combo) {
    w.model_combo = new QComboBox(host);
    w.model_combo->addItem(QStringLiteral("ICtCp"), QStringLiteral("ictcp"));
    w.model_combo->addItem(QStringLiteral("Jzazbz"), QStringLiteral("jzazbz"));
  }
  if (!w.tempo_auto) {
    w.tempo_auto = new QCheckBox(QStringLiteral("Auto"), host);
    w.tempo_auto->setChecked(w.s["tempo_auto"].truthy());
    QObject::connect(w.tempo_auto, &QCheckBox::toggled, &w, [&w](bool on) { w._tempo_mode(on); });
  }
  w._blend_boxes();
  w._stem_enable();
  w._ball_controls();
}

class ActWindow : public ::testing::Test, public WindowFixture {
 protected:
  void SetUp() override {
    w = std::make_unique<MainWindow>(false, parts());
    host = std::make_unique<QWidget>();
    give_families(*w, host.get());
    tracker->calls.clear();
    saves = 0;
  }
  void TearDown() override {
    host.reset();
    w.reset();
  }
  // The keys of the "set" actions reported so far, in order.
  std::vector<std::string> reported() const {
    std::vector<std::string> out;
    for (const auto& c : tracker->of("set")) out.push_back(c.key);
    return out;
  }
  // The settings as the file on disk holds them now.
  Settings on_disk() const { return app::load_settings(*w->parts.paths); }

  std::unique_ptr<MainWindow> w;
  std::unique_ptr<QWidget> host;
};

}  // namespace pellium::testing
