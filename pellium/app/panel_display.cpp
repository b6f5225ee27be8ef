// The panel's "Display" group after its sliders: one box per check-box
// setting, the fold boxes with their buttons and the rows under them, the
// two Diffusion boxes, the ball's slider rows and the hue model list.
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

#include "pellium/app/mainwindow.h"
#include "pellium/app/panel_parts.h"
#include "pellium/settings/tables.h"
#include "pellium/spectrum/hue.h"

namespace pellium {

using app::qs;

namespace {

// A row widget holding `w` indented by `left` pixels.
QWidget* indented(QWidget* w, int left) {
  // The row has no parent until the form takes it; `w` becomes its child, so hiding the row hides
  // `w` too.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(left, 0, 0, 0);
  layout->addWidget(w);
  return row;
}

}  // namespace

// Walks app::CHECKS in order, and that order matters: an indented box joins the rows of the last
// folding box before it. The maps are emptied first so that they hold only the widgets made here.
void MainWindow::_panel_display(QFormLayout* form) {
  checks.clear();
  fold_rows.clear();
  fold_btns.clear();
  fold_form = form;
  std::string fold;  // the fold box the indented rows belong to

  for (const auto& c : app::CHECKS) {
    const std::string key(c.key);
    auto* box = new QCheckBox(qs(c.label));
    // Set before the connect, so showing the saved value does not call _set.
    box->setChecked(s[key].as_bool());
    connect(box, &QCheckBox::toggled, this, slot([this, key](bool on) { _set(key, on); }));
    checks[key] = box;

    // A key in both lists counts as half indented.
    const bool half = app::contains(app::HALF_INDENTED, key);
    if (half || app::contains(app::INDENTED, key)) {
      box->setProperty(half ? "orb" : "child", true);
      QWidget* row = indented(box, half ? app::INDENT_PX / 2 : app::INDENT_PX);
      form->addRow(QString(), row);
      fold_rows[fold].push_back(row);
    } else if (app::contains(app::FOLDING, key)) {
      fold = key;
      fold_rows[key] = {};
      auto* button = new QToolButton;
      button->setObjectName(QStringLiteral("fold"));
      button->setCursor(Qt::PointingHandCursor);
      button->setFixedSize(18, 18);
      // The click passes only the key; the saved folded state is applied by the two-argument call
      // after the loop.
      connect(button, &QToolButton::clicked, this, slot([this, key] { _fold(key); }));
      fold_btns[key] = button;
      auto* row = new QWidget;
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(4);
      layout->addWidget(box);
      layout->addWidget(button);
      layout->addStretch(1);
      form->addRow(QString(), row);
    } else {
      form->addRow(QString(), box);
    }
    if (app::info_of(key)) _info_bar(form, key, {box});

    if (key == "sphere_orbit") {
      ball_rows.clear();
      for (const char* sub : {"sphere_sharp", "sphere_smoke"}) {
        // Both names must be in the parameter table, since `p` is used at once.
        const app::Param* p = app::find_param(sub);
        auto* label = new QLabel(qs(p->label));
        // Both labels as wide as the wider one, so the sliders line up.
        label->setMinimumWidth(QFontMetrics(label->font()).horizontalAdvance(QStringLiteral("Sharpness")) + 2);
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(app::INDENT_PX, 0, 0, 0);
        layout->addWidget(label);
        layout->addWidget(_slider(sub, p->text), 1);
        form->addRow(QString(), row);
        // The slider rows fold with the box that is current at this point, and ball_rows keeps
        // them by key as well.
        fold_rows[fold].push_back(row);
        ball_rows[sub] = row;
        _info_bar(form, sub, {label});
      }
    }
    if (key == "blend") {
      blend_boxes.clear();
      for (const auto& [sub, text] : {std::pair{"blend_vocal", "Vocal Diffusion"},
                                      std::pair{"blend_inst", "Instrumental Diffusion"}}) {
        auto* child = new QCheckBox(QString::fromUtf8(text));
        child->setProperty("child", true);
        // Unlike the boxes above, these do not write a setting of their own name; both call
        // _blend_child, which is not told which one changed.
        connect(child, &QCheckBox::toggled, this, slot([this] { _blend_child(); }));
        blend_boxes[sub] = child;
        QWidget* row = indented(child, app::INDENT_PX);
        form->addRow(QString(), row);
        // Filed under "blend" by name, not through `fold`.
        fold_rows["blend"].push_back(row);
        _info_bar(form, sub, {child});
      }
    }
  }

  // These calls wait for the end of the loop, when all boxes and fold rows exist. checks.at throws
  // if its key has no box.
  _blend_boxes();
  for (auto key : app::FOLDING) _fold(std::string(key), lists(s["folded"], key));
  // A box that depends on another starts out enabled only if that other setting is on.
  checks.at("rect_fit")->setEnabled(s["rect"].as_bool());
  checks.at("caption_song")->setEnabled(s["caption"].as_bool());
  _ball_controls();

  model_combo = new QComboBox;
  for (const auto& m : MODELS) model_combo->addItem(qs(m.label), qs(m.key));
  // An unknown model gives index -1, which leaves the list without a choice. The call does not
  // reach _set, because activated fires only on a user's pick.
  model_combo->setCurrentIndex(model_combo->findData(qs(s["hue_model"].is_text() ? s["hue_model"].as_text() : "")));
  connect(model_combo, &QComboBox::activated, this,
          slot([this] { _set("hue_model", model_combo->currentData().toString().toStdString()); }));
  form->addRow(QStringLiteral("Hue model"), model_combo);
  // labelForField finds the label only once addRow has made it, so the info bar comes after the
  // row.
  _info_bar(form, "hue_model", {form->labelForField(model_combo), model_combo});
}

}  // namespace pellium
