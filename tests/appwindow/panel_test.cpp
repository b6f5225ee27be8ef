// The side panel: its rows, first states and help bars, the saves its
// fold boxes make while it is built, and real sliders under the mouse.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <map>

#include "pellium/app/startup.h"
#include "pellium/dsp/axis.h"
#include "pellium/eq/curve.h"
#include "pellium/settings/tables.h"
#include "tests/appwindow/fixture.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

class Panel : public ::testing::Test, public testing::WindowFixture {
 protected:
  // A window over settings saved first with `change` applied.
  std::unique_ptr<MainWindow> make(const std::function<void(Settings&)>& change = {}) {
    WindowParts p = parts();
    Settings first = app::default_settings();
    if (change) change(first);
    app::save_settings(first, *p.paths);
    auto w = std::make_unique<MainWindow>(false, p);
    tracker->calls.clear();
    return w;
  }
  std::vector<testing::TrackerCall> sets_of(const std::string& key) const {
    std::vector<testing::TrackerCall> out;
    for (const auto& c : tracker->of("set"))
      if (c.key == key) out.push_back(c);
    return out;
  }
};

QString info(std::string_view key) {
  for (const auto& [k, text] : app::INFO)
    if (k == key) return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return {};
}

// The panel's button (or box) with this text; null unless exactly one.
QAbstractButton* button(const MainWindow& w, const QString& text) {
  QAbstractButton* found = nullptr;
  for (auto* b : w.dock->findChildren<QAbstractButton*>())
    if (b->text() == text) {
      if (found) return nullptr;
      found = b;
    }
  return found;
}

TEST_F(Panel, RowsHaveTheirTextsTipsAndFirstStates) {
  auto w = make([](Settings& s) {
    s.set("tempo_auto", true);
    s.set("rect", false);
    s.set("rect_fit", true);
    s.set("export_audio", true);
    s.set("on_top", false);
  });
  struct Row {
    QWidget* widget;
    const char* cls;
    QString text;
    QString tip;
    bool enabled;
    int checked;  // -1: not a box
  };
  auto b = [&](const char* text) -> QWidget* { return button(*w, QString::fromUtf8(text)); };
  const Row rows[] = {
      {w->pass_combo, "QComboBox", {}, "The speakers or headphones Orvane plays the device's sound on to.", true, -1},
      {w->eq_btn, "QPushButton", "Open in its own window  (E)",
       "The equalizer in a larger window that floats above the ring.", true, -1},
      {w->tempo_auto, "QCheckBox", "Auto", {}, true, 1},
      {w->bpm_spin, "QDoubleSpinBox", {}, {}, false, -1},
      {w->checks.at("rect_fit"), "QCheckBox", "Fit to Window", {}, false, 1},
      {w->checks.at("waveform"), "QCheckBox", "Waveform", {}, true, 1},
      {w->blend_boxes.at("blend_vocal"), "QCheckBox", "Vocal Diffusion", {}, true, 1},
      {w->blend_boxes.at("blend_inst"), "QCheckBox", "Instrumental Diffusion", {}, true, 1},
      {w->rec_btn, "QPushButton", "Start recording  (Ctrl+R)",
       "Records the ring as a video. An imported song's sound is recorded with it; other apps' sound is not.", true,
       -1},
      {w->rec_hdr, "QCheckBox", "Record in HDR", "HDR10 video (10-bit, BT.2020, PQ).", true, 0},
      {w->import_btn, "QPushButton", "Import song…",
       "Plays one of your own song files (.mp3, .mp4, .wav, …) in Orvane. Start recording to save the ring with its "
       "sound.",
       true, -1},
      {w->back_btn, "QPushButton", {}, "Back to the start of the song", false, -1},
      {w->play_btn, "QPushButton", "▶  Play", "Pause or play the imported song", false, -1},
      {w->next_btn, "QPushButton", {}, "Next song in the same folder", false, -1},
      {b("Export a song file to video…"), "QPushButton", "Export a song file to video…",
       "Instantly renders one of your own song files to a video with its sound.", true, -1},
      {w->export_audio, "QCheckBox", "Include the song's sound in exports", {}, true, 1},
      {w->bug_btn, "QPushButton", "Report a bug",
       "Opens a short form in your browser. What you write is sent to Orvane with this version's number.", true, -1},
      {b("Open videos folder"), "QPushButton", "Open videos folder", {}, true, -1},
      {b("Full screen  (F11)"), "QPushButton", "Full screen  (F11)", {}, true, -1},
      {b("Float over desktop  (Ctrl+Shift+L to leave)"), "QPushButton", "Float over desktop  (Ctrl+Shift+L to leave)",
       {}, true, -1},
      {w->top_check, "QCheckBox", "Always on top", {}, true, 0},
      {b("Reset to defaults"), "QPushButton", "Reset to defaults", {}, true, -1},
      {w->fold_btns.at("sphere"), "QToolButton", "▾", "Hide the options under this", true, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE((r.text.isEmpty() ? r.tip : r.text).toStdString());
    ASSERT_NE(r.widget, nullptr) << "one widget of that text";
    EXPECT_STREQ(r.widget->metaObject()->className(), r.cls);
    if (auto* ab = qobject_cast<QAbstractButton*>(r.widget)) {
      EXPECT_EQ(ab->text(), r.text);
    }
    EXPECT_EQ(r.widget->toolTip(), r.tip);
    EXPECT_EQ(r.widget->isEnabled(), r.enabled);
    if (r.checked >= 0) {
      EXPECT_EQ(qobject_cast<QAbstractButton*>(r.widget)->isChecked(), r.checked == 1);
    }
  }
  EXPECT_FALSE(w->back_btn->icon().isNull()) << "the skip pictures";
  EXPECT_FALSE(w->next_btn->icon().isNull());
  EXPECT_TRUE(w->song_label->isHidden());
  EXPECT_EQ(w->bpm_spin->suffix(), " BPM");
  EXPECT_EQ(w->bpm_spin->minimum(), 40.0);
  EXPECT_EQ(w->bpm_spin->maximum(), 240.0);
  EXPECT_EQ(w->bpm_spin->decimals(), 1);
  EXPECT_TRUE(w->eq_mini->compact);
  EXPECT_EQ(w->stem_combo->currentText(), "Off");
  EXPECT_EQ(w->model_combo->currentData().toString(), "ictcp");
  EXPECT_EQ(w->res_combo->currentIndex(), w->res_combo->findData(static_cast<int>(w->s["rec_res"].as_int())));

  QStringList groups;
  for (auto* g : w->dock->findChildren<QGroupBox*>()) groups << g->title();
  EXPECT_EQ(groups, QStringList({"Listen to", "Stem Separator", "Rings", "Response", "Display", "Record", "Window"}));
  EXPECT_EQ(w->dock->windowTitle(), "Orvane");
  EXPECT_EQ(w->dock->features(), QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);

  // Outside texts show as they are, never as markup.
  for (QLabel* l : {w->status, w->pass_status, w->src_hint, w->rec_label, w->song_label})
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_EQ(tracker->calls.size(), 0u);
}

TEST_F(Panel, DisplayRowsKeepAnEmptyLabelCellAndTheirIndents) {
  auto w = make();
  QFormLayout* form = w->fold_form;
  auto role_of = [&](QWidget* field) {
    int row = -1;
    QFormLayout::ItemRole role{};
    form->getWidgetPosition(field, &row, &role);
    return role;
  };
  auto row_of = [](QWidget* box) { return box->parentWidget(); };
  EXPECT_EQ(role_of(w->checks.at("waveform")), QFormLayout::FieldRole) << "a plain box";
  EXPECT_EQ(role_of(row_of(w->checks.at("sphere"))), QFormLayout::FieldRole) << "a fold box";
  for (const auto& [key, indent] : std::vector<std::pair<std::string, int>>{
           {"orb", 9}, {"sphere_room", 18}, {"rise_kernel", 18}, {"caption_song", 18}}) {
    QWidget* row = row_of(w->checks.at(key));
    EXPECT_EQ(role_of(row), QFormLayout::FieldRole) << key;
    EXPECT_EQ(row->layout()->contentsMargins().left(), indent) << key;
  }
  EXPECT_EQ(w->checks.at("orb")->property("orb").toBool(), true);
  EXPECT_EQ(w->checks.at("sphere_room")->property("child").toBool(), true);
  EXPECT_EQ(w->fold_btns.at("blend")->objectName(), "fold");
  EXPECT_EQ(w->fold_rows.at("sphere").size(), 6u) << "Orb, Room, Reflection, Orbit, Sharpness, Smoke";
  EXPECT_EQ(w->fold_rows.at("blend").size(), 2u);
  const auto labels = w->ball_rows.at("sphere_sharp")->findChild<QLabel*>()->minimumWidth();
  EXPECT_EQ(w->ball_rows.at("sphere_smoke")->findChild<QLabel*>()->minimumWidth(), labels);

  // The sliders of "Display" in the order of the slider table, each row
  // followed by its help bar but "Size", which has none.
  QStringList display;
  for (int r = 0; r < 5; ++r) {
    if (auto* item = form->itemAt(r, QFormLayout::LabelRole))
      display << qobject_cast<QLabel*>(item->widget())->text();
    else
      display << "bar";
  }
  EXPECT_EQ(display, QStringList({"Alpha", "bar", "Size", "HDR level", "bar"}));
}

TEST_F(Panel, EveryHelpTextHasOneBarShownOverItsWidgets) {
  auto w = make();
  ASSERT_EQ(w->info_bars.size(), app::INFO.size());
  for (const auto& [key, text] : app::INFO) {
    int made = 0;
    for (auto* l : w->dock->findChildren<QLabel*>()) made += l->text() == info(key) ? 1 : 0;
    EXPECT_EQ(made, 1) << key;
    int watched = 0;
    for (const auto& [obj, k] : w->info_names) watched += k == key ? 1 : 0;
    EXPECT_GE(watched, 1) << key;
  }
  EXPECT_EQ(w->info_names.size(), 37u) << "two stem boxes, the frame-rate and the hue-model label and list";

  PELLIUM_REQUIRE(testing::require_display);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  QLabel* gate = w->info_bars.at("gate");
  QWidget* label = w->sliders.at("gate").first->parentWidget();
  QWidget* gate_label = qobject_cast<QFormLayout*>(label->parentWidget()->layout())->labelForField(label);
  auto send = [](QWidget* to, QEvent::Type t) {
    QEvent e(t);
    QApplication::sendEvent(to, &e);
  };
  send(gate_label, QEvent::Enter);
  EXPECT_TRUE(gate->isVisible());
  send(gate_label, QEvent::Leave);
  EXPECT_FALSE(gate->isVisible());
  send(w->sliders.at("gate").first, QEvent::Enter);
  EXPECT_FALSE(gate->isVisible()) << "the slider itself shows no bar: the row's label does";

  // A bar showing for a row that folds away goes with it.
  QCheckBox* orb = w->checks.at("orb");
  send(orb, QEvent::Enter);
  ASSERT_TRUE(w->info_bars.at("orb")->isVisible());
  w->_fold("sphere", true);
  EXPECT_FALSE(w->info_bars.at("orb")->isVisible());
  EXPECT_TRUE(orb->isHidden() || !orb->isVisible());
}

TEST_F(Panel, BuildingSavesFiveTimesFromTheFoldsAndNothingElse) {
  std::vector<Json> folded;
  MainWindow* building = nullptr;
  WindowParts p = parts();
  Settings first = app::default_settings();
  first.set("folded", Json::array({"sphere", "nonsense", "sphere"}));
  app::save_settings(first, *p.paths);
  auto save = p.save;
  // The saves made after the Display group's form exists and before the
  // panel's dock is in place: those of the build.
  p.save = [&](const Settings& s) {
    if (!building)
      for (auto* top : QApplication::topLevelWidgets()) building = building ? building : qobject_cast<MainWindow*>(top);
    if (building && building->fold_form && !building->dock) folded.push_back(s["folded"]);
    save(s);
  };
  auto w = std::make_unique<MainWindow>(false, p);
  ASSERT_EQ(folded.size(), 5u);
  for (const auto& f : folded) EXPECT_EQ(f, Json::array({"sphere"}));
  for (QWidget* row : w->fold_rows.at("sphere")) EXPECT_FALSE(w->fold_form->isRowVisible(row));
  for (QWidget* row : w->fold_rows.at("rise")) EXPECT_TRUE(w->fold_form->isRowVisible(row));
  EXPECT_EQ(w->fold_btns.at("sphere")->text(), "▸");
  EXPECT_EQ(w->fold_btns.at("sphere")->toolTip(), "Show the options under this");
  EXPECT_EQ(w->fold_btns.at("rise")->text(), "▾");
}

TEST_F(Panel, ControlsWriteTheirKeysAndListsTheirItemsData) {
  auto w = make([](Settings& s) {
    s.set("rec_fps", 60);
    s.set("tempo_auto", true);
  });
  const int before = saves;
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* key;
    Json want;
  };
  const Case cases[] = {
      {"a frame rate: the item's data, not its index", [&] { w->fps_combo->setCurrentIndex(2); }, "rec_fps",
       Json(w->fps_combo->itemData(2).toInt())},
      {"a size", [&] { w->res_combo->setCurrentIndex(0); }, "rec_res", Json(w->res_combo->itemData(0).toInt())},
      {"a box", [&] { w->checks.at("invert")->setChecked(true); }, "invert", Json(true)},
      {"the HDR recording box", [&] { w->rec_hdr->setChecked(true); }, "rec_hdr", Json(true)},
      {"the song's sound in exports", [&] { w->export_audio->setChecked(false); }, "export_audio", Json(false)},
      {"the hue model, chosen by the user",
       [&] {
         w->model_combo->setCurrentIndex(1);
         emit w->model_combo->activated(1);
       },
       "hue_model", Json("jzazbz")},
      {"Auto off frees the typed tempo", [&] { w->tempo_auto->setChecked(false); }, "tempo_auto", Json(false)},
      {"the typed tempo", [&] { w->bpm_spin->setValue(97.5); }, "bpm", Json(97.5)},
  };
  int n = before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_EQ(w->s[c.key], c.want);
    EXPECT_GT(saves, n);
    n = saves;
  }
  EXPECT_TRUE(w->bpm_spin->isEnabled());
  // An emptied list has no entry to write.
  const Json fps = w->s["rec_fps"];
  w->fps_combo->clear();
  EXPECT_EQ(w->s["rec_fps"], fps);
  EXPECT_EQ(saves, n);
}

// Presses, moves and releases through the event system, the filter first.
void mouse(QWidget* to, QEvent::Type t, QPoint at, Qt::MouseButton b, Qt::MouseButtons held) {
  QMouseEvent e(t, QPointF(at), QPointF(to->mapToGlobal(at)), b, held, Qt::NoModifier);
  QApplication::sendEvent(to, &e);
}

TEST_F(Panel, RealSlidersStepHoldAndDrag) {
  auto w = make([](Settings& s) {
    s.set("rings", 0.5);
    s.set("ring_count", ring_count(0.5));
  });
  auto [rings, scale] = w->sliders.at("rings");
  EXPECT_EQ(scale, 310.0);
  EXPECT_EQ(rings->maximum(), 310);
  EXPECT_EQ(rings->value(), 155);
  EXPECT_EQ(w->slider_labels.at("rings").first->text(),
            QString::fromStdString(app::find_param("rings")->text(0.5)));
  EXPECT_EQ(w->slider_labels.at("rings").first->minimumWidth(), 78);
  EXPECT_EQ(w->sliders.at("gate").second, 1000.0);
  const int saves_before = saves;

  // The program setting the value it already has sends nothing.
  rings->setValue(155);
  EXPECT_EQ(saves, saves_before);

  PELLIUM_REQUIRE(testing::require_display);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // The step's own saves are counted from here: on a busy machine the
  // window, exposed already, may still save its settings once more while it
  // settles, with nothing changed.
  const int saves_shown = saves;
  QTest::keyClick(rings, Qt::Key_Right);
  EXPECT_EQ(rings->value(), 156);
  EXPECT_EQ(w->s["rings"].as_double(), 156.0 / 310.0);
  EXPECT_EQ(w->s["ring_count"].as_int(), RING_STEPS[156]);
  EXPECT_EQ(saves, saves_shown + 1);
  ASSERT_EQ(sets_of("rings").size(), 1u);

  // A held press on the track steps pages until let go: one change.
  QSlider* gate = w->sliders.at("gate").first;
  const int page = gate->style()->styleHint(QStyle::SH_Slider_PageSetButtons);
  const int abs = gate->style()->styleHint(QStyle::SH_Slider_AbsoluteSetButtons);
  gate->setValue(100);
  tracker->calls.clear();
  const double was = w->s["gate"].as_double();
  const QPoint right(gate->width() - 2, gate->height() / 2);
  // The button that steps pages and does not jump straight to the click.
  Qt::MouseButton pager = Qt::NoButton;
  for (Qt::MouseButton b : {Qt::LeftButton, Qt::MiddleButton, Qt::RightButton})
    if (pager == Qt::NoButton && (page & b) != 0 && (abs & b) == 0) pager = b;
  EXPECT_NE(pager, Qt::NoButton) << "this style steps pages with no button";
  if (pager != Qt::NoButton) {
    mouse(gate, QEvent::MouseButtonPress, right, pager, pager);
    QTRY_VERIFY_WITH_TIMEOUT(gate->value() >= 100 + 3 * gate->pageStep(), 5000);
    EXPECT_TRUE(sets_of("gate").empty()) << "held: the steps wait for the let-go";
    mouse(gate, QEvent::MouseButtonRelease, right, pager, Qt::NoButton);
    const auto got = sets_of("gate");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].info.was, Json(was));
    EXPECT_EQ(got[0].value, w->s["gate"]);
  }

  // A press with another button already held, or one the style ignores,
  // begins no held change.
  w->_usage_hold.clear();
  mouse(gate, QEvent::MouseButtonPress, right, Qt::LeftButton, Qt::LeftButton | Qt::RightButton);
  mouse(gate, QEvent::MouseButtonRelease, right, Qt::LeftButton, Qt::RightButton);
  if ((page | abs) & Qt::RightButton) GTEST_SKIP() << "this style acts on the right button";
  mouse(gate, QEvent::MouseButtonPress, right, Qt::RightButton, Qt::RightButton);
  EXPECT_EQ(w->_usage_hold.count("gate"), 0u);
  mouse(gate, QEvent::MouseButtonRelease, right, Qt::RightButton, Qt::NoButton);

  // A drag of the handle: one change, with its length.
  tracker->calls.clear();
  QStyleOptionSlider opt;
  opt.initFrom(gate);
  opt.orientation = Qt::Horizontal;
  opt.minimum = gate->minimum();
  opt.maximum = gate->maximum();
  opt.sliderPosition = opt.sliderValue = gate->value();
  const QPoint handle =
      gate->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, gate).center();
  const double from = w->s["gate"].as_double();
  mouse(gate, QEvent::MouseButtonPress, handle, Qt::LeftButton, Qt::LeftButton);
  ASSERT_TRUE(gate->isSliderDown());
  for (int dx = 10; dx <= 60; dx += 10)
    mouse(gate, QEvent::MouseMove, handle + QPoint(dx, 0), Qt::NoButton, Qt::LeftButton);
  clock.advance(1.25);
  mouse(gate, QEvent::MouseButtonRelease, handle + QPoint(60, 0), Qt::LeftButton, Qt::NoButton);
  const auto dragged = sets_of("gate");
  ASSERT_EQ(dragged.size(), 1u);
  EXPECT_EQ(*dragged[0].info.was, Json(from));
  ASSERT_TRUE(dragged[0].info.drag_s.has_value());
  EXPECT_NEAR(*dragged[0].info.drag_s, 1.25, 1e-9);
  EXPECT_GT(w->s["gate"].as_double(), from);
}

// Focus tests take turns on the one display (suites named "Desktop..."):
// another test's window taking the focus midway would give a control the
// wheel, or take it away.
class DesktopPanel : public Panel {};

TEST_F(DesktopPanel, TheWheelScrollsThePanelUntilAControlHasTheFocus) {
  PELLIUM_REQUIRE(testing::require_display);
  auto w = make([](Settings& s) { s.set("tempo_auto", false); });
  w->resize(900, 420);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // Windows of the other tests still appear and may take the focus: it is
  // asked for again until it stays, before each step that needs it.
  auto keep_active = [&] {
    return QTest::qWaitFor(
        [&] {
          if (!w->isActiveWindow()) w->activateWindow();
          return w->isActiveWindow();
        },
        20000);
  };
  ASSERT_TRUE(keep_active());
  auto* scroll = qobject_cast<QScrollArea*>(w->dock->widget());
  ASSERT_TRUE(scroll);
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the panel is taller than the window";
  // A turn of the wheel (one notch down) where the pointer rests on a control.
  auto turn = [](QWidget* over) {
    const QPoint at(over->width() / 2, over->height() / 2);
    QWheelEvent e(QPointF(at), QPointF(over->mapToGlobal(at)), QPoint(), QPoint(0, -120), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(over, &e);
  };
  struct Case {
    const char* name;
    QWidget* control;
    std::function<double()> value;
  };
  QSlider* gate = w->sliders.at("gate").first;
  const Case cases[] = {
      {"the gate slider", gate, [&] { return static_cast<double>(gate->value()); }},
      {"the tempo box", w->bpm_spin, [&] { return w->bpm_spin->value(); }},
      {"the size list", w->res_combo, [&] { return static_cast<double>(w->res_combo->currentIndex()); }},
  };
  for (const auto& c : cases) {
    w->setFocus();
    bar->setValue(bar->maximum() / 2);
    const double before = c.value();
    const int saves_before = saves;
    turn(c.control);
    EXPECT_EQ(c.value(), before) << c.name << " changed without the focus";
    EXPECT_EQ(saves, saves_before) << c.name;
    EXPECT_GT(bar->value(), bar->maximum() / 2) << "the panel scrolls over " << c.name;
    EXPECT_EQ(c.control->focusPolicy(), Qt::StrongFocus) << "the wheel gives no focus: " << c.name;
    // Focused (clicked or reached by Tab), it takes the wheel.
    ASSERT_TRUE(keep_active()) << c.name;
    c.control->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.control->hasFocus(); }, 2000)) << c.name;
    turn(c.control);
    EXPECT_NE(c.value(), before) << c.name << " with the focus";
  }
}

TEST_F(Panel, LooksRightBesideThePicture) {
  PELLIUM_REQUIRE(testing::require_display);
  auto w = make();
  w->resize(1100, 900);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  QTest::qWait(200);
  // The whole column, also the part the scroll area keeps out of view.
  auto* scroll = qobject_cast<QScrollArea*>(w->dock->widget());
  ASSERT_NE(scroll, nullptr);
  const QImage shot = scroll->widget()->grab().toImage();
  EXPECT_TRUE(shot.save(QStringLiteral(PELLIUM_BINARY_DIR "/panel.png")));
  EXPECT_GE(w->dock->width(), 320);
}

// Counts, per widget, how often the style sheet has the style polish it.
class PolishCount : public QProxyStyle {
 public:
  PolishCount() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  void polish(QWidget* w) override {
    ++times[w];
    QProxyStyle::polish(w);
  }
  using QProxyStyle::polish;
  std::map<const QWidget*, int> times;
};

// Under the program's own look, building and showing the window styles each
// widget of the panel once: none is styled in one place and styled again,
// with all below it, as it moves into the dock; the headings keep their
// narrow type.
TEST_F(Panel, EachWidgetOfThePanelIsStyledOnce) {
  PELLIUM_REQUIRE(testing::require_display);
  const QPalette palette = QApplication::palette();
  const QString sheet = qApp->styleSheet();
  const QString style = QApplication::style()->name();
  app::install_look(*qApp);
  auto* counting = new PolishCount;  // the application owns it
  QApplication::setStyle(counting);
  {
    auto w = make();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    const QList<QWidget*> widgets = w->dock->findChildren<QWidget*>();
    ASSERT_GT(widgets.size(), 100);
    // The widgets the panel makes that follow the application's sheet: the
    // parts Qt makes inside a combo box (its popup) or a scroll area
    // (viewport, bars) are styled as Qt sees fit, and a widget with a sheet of
    // its own is styled again by the move into its layout.
    const auto own = [&](const QWidget* x) {
      for (const QWidget* up = x->parentWidget(); up != nullptr && up != w->dock; up = up->parentWidget())
        if (qobject_cast<const QComboBox*>(up) != nullptr) return false;
      return !x->objectName().startsWith(QLatin1String("qt_")) && qobject_cast<const QScrollBar*>(x) == nullptr &&
             x->styleSheet().isEmpty();
    };
    int checked = 0;
    for (const QWidget* x : widgets) {
      if (!own(x)) continue;
      ++checked;
      const auto it = counting->times.find(x);
      const auto* label = qobject_cast<const QLabel*>(x);
      EXPECT_EQ(it == counting->times.end() ? 0 : it->second, 1)
          << x->metaObject()->className() << " " << (label ? label->text().toStdString() : std::string());
    }
    EXPECT_GT(checked, 100);
    for (const QGroupBox* box : w->dock->findChildren<QGroupBox*>())
      EXPECT_EQ(box->font().stretch(), w->dock->font().stretch()) << box->title().toStdString();
  }
  QApplication::setStyle(QStyleFactory::create(style));
  QApplication::setPalette(palette);
  qApp->setStyleSheet(sheet);
}

}  // namespace
}  // namespace pellium
