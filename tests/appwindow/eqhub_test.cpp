/*
 * Checks that the panel's equalizer editor (eq_mini) and the one in the floating window
 * (win->curve) stay in step through the main window, which holds their points, shown lines and
 * active line in its settings. Most tests emit an editor's signals directly; the Desktop ones
 * press real keys and so need the focus. A step of an edit goes into the settings and the other
 * editor at once, while saving and reporting wait for the edit's end. The tests read that from the
 * settings, the saves counter, the file on disk and the tracker's calls, with times taken from a
 * clock they move themselves.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "pellium/app/eqwindow.h"
#include "pellium/dsp/eq.h"
#include "pellium/eq/curve.h"
#include "tests/appwindow/act_fixture.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

// The settings hold this line's points under "weq" and those of SIZE under "eq", while "eq_active"
// and "eq_show" name the lines "weight" and "size".
const QString WEIGHT = eq::key(eq::WEIGHT);
const QString SIZE = eq::key(eq::SIZE);

// The default curve with its sixth point moved. That point's default gain is 1.0, so bent(1.0)
// equals EQ_DEFAULT, which the case of an edit ending as it began relies on.
EqPoints bent(double gain) {
  EqPoints p = EQ_DEFAULT;
  p[5].gain = gain;
  return p;
}

// What an editor does when the mouse chooses a line or switches lines:
// its own state first, then its signal.
void select_in(EqCurve* c, const QString& which) {
  c->set_active(which);
  emit c->selected(which);
}
void show_in(EqCurve* c, const QStringList& shown) {
  c->set_shown(shown);
  // Sends what the editor made of the list, not the argument, so listeners get the lines it really
  // shows.
  emit c->visible(c->shown());
}

class EqHub : public testing::ActWindow {
 protected:
  // The table tests also call SetUp and TearDown by hand for each case, on top of the framework's
  // own calls, so anything added here must bear being run again on the same object.
  void SetUp() override {
    ActWindow::SetUp();
    ASSERT_NE(w->eq_mini, nullptr);
  }
  // This is a toggle: a second call would hide the window again.
  EqWindow* open() {
    w->toggle_equalizer();
    return w->eq_win;
  }
  // The window shown and active, then E pressed in it: the floating window.
  EqWindow* open_by_key() {
    w->show();
    w->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(w.get()));
    // The key goes to the main window, so this takes the shortcut's path and not a direct call to
    // toggle_equalizer.
    QTest::keyClick(w.get(), Qt::Key_E);
    return w->eq_win;
  }
};

// Those that press keys in the window need it active: they take the one X
// display's focus, one such test at a time.
using DesktopEqHub = EqHub;

TEST_F(EqHub, AnEditMadeBeforeTheWindowExistsIsWhereTheWindowStarts) {
  emit w->eq_mini->changed(SIZE, bent(2.0), false);
  EXPECT_EQ(w->s["eq"], eq_to_json(bent(2.0))) << "stored at every step";
  EXPECT_EQ(saves, 0) << "not saved before the edit ends";
  // The window opens after the signal was sent, so its curve can have these points only from what
  // the main window kept.
  EqWindow* win = open();
  ASSERT_NE(win, nullptr);
  EXPECT_EQ(win->curve->points(SIZE), bent(2.0));
  EXPECT_FALSE(win->curve->compact);
  EXPECT_EQ(win->windowTitle(), QStringLiteral("Orvane Equalizer"));
}

TEST_F(EqHub, EditsAreSavedAndReportedOnceWhenTheyEnd) {
  struct Step {
    double at;  // clock seconds after the start
    double gain;
    bool final;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool reported;
    double began;   // seconds after the start
    double drag_s;  // < 0: none
    // It stands in for the last step's signal, so it must apply the gain that step lists: the loop
    // compares the other editor with the table's value.
    std::function<void(MainWindow&)> around = nullptr;  // runs the last step itself
  };
  const Case cases[] = {
      {"one final change: its moment, no drag time", {{0.5, 2.0, true}}, true, 0.5, -1.0},
      {"a drag: from the first step to the release", {{0.0, 1.5, false}, {0.4, 1.8, false}, {1.2, 2.0, true}}, true,
       0.0, 1.2},
      {"an edit that ends as it began", {{0.0, 1.5, false}, {0.3, 1.0, true}}, false, 0, -1},
      {"an edit ending inside a program-made change", {{0.0, 1.5, false}, {0.3, 2.0, true}}, false, 0, -1,
       [](MainWindow& w) { w._by_app([&] { w._eq_changed(WEIGHT, bent(2.0), true, w.eq_mini); }); }},
      {"an edit ending while the report is not live", {{0.0, 1.5, false}, {0.3, 2.0, true}}, false, 0, -1,
       [](MainWindow& w) {
         // Off just for the final call; the first step came while the report was live, so an edit
         // begun live must still go unreported.
         w._usage_live = false;
         w._eq_changed(WEIGHT, bent(2.0), true, w.eq_mini);
         w._usage_live = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EqWindow* win = open();
    // Cleared after opening, so that what the opening itself reports or saves is not counted with
    // the steps.
    tracker->calls.clear();
    saves = 0;
    const double t0 = clock.now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      clock.set(t0 + c.steps[i].at);
      if (i + 1 == c.steps.size() && c.around)
        c.around(*w);
      else
        emit w->eq_mini->changed(WEIGHT, bent(c.steps[i].gain), c.steps[i].final);
      EXPECT_EQ(win->curve->points(WEIGHT), bent(c.steps[i].gain)) << "the other editor follows every step";
    }
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(on_disk()["weq"], w->s["weq"]);
    const auto sets = tracker->of("set");
    ASSERT_EQ(sets.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(sets[0].key, "weq");
      EXPECT_EQ(sets[0].value, eq_to_json(bent(2.0)));
      // The value before the first step, not before the last one: after 1.5, 1.8 and 2.0 it is
      // still the default curve.
      EXPECT_EQ(*sets[0].info.was, eq_to_json(EQ_DEFAULT));
      EXPECT_DOUBLE_EQ(*sets[0].info.began, t0 + c.began);
      EXPECT_FALSE(sets[0].info.merge);
      if (c.drag_s < 0) {
        EXPECT_FALSE(sets[0].info.drag_s.has_value());
      } else {
        EXPECT_NEAR(*sets[0].info.drag_s, c.drag_s, 1e-9);
      }
    }
    TearDown();
  }
}

// The step to 1.5 is stored but its edit is dropped when the line changes. The final step two
// seconds later is therefore an edit of its own, from 1.5 to 2.0, and has its own start.
TEST_F(EqHub, ChoosingALineEndsTheEditInHandUnreported) {
  EqWindow* win = open();
  const double t0 = clock.now();
  emit w->eq_mini->changed(WEIGHT, bent(1.5), false);
  select_in(win->curve, SIZE);
  EXPECT_EQ(w->s["eq_active"], Json("size"));
  EXPECT_EQ(w->eq_mini->active(), SIZE);
  EXPECT_EQ(win->button->text(), QStringLiteral("Editing Size"));
  clock.advance(2.0);
  emit w->eq_mini->changed(WEIGHT, bent(2.0), true);
  const auto sets = tracker->of("set");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(*sets[0].info.began, t0 + 2.0) << "a new edit";
  EXPECT_EQ(*sets[0].info.was, eq_to_json(bent(1.5)));
}

TEST_F(EqHub, ShownLines) {
  EqWindow* win = open();
  // Makes WEIGHT the active line first, so that hiding it below forces the choice to move to SIZE.
  w->_eq_selected(WEIGHT, nullptr);
  saves = 0;
  show_in(win->curve, QStringList{SIZE});
  EXPECT_EQ(w->s["eq_show"], Json::array({"size"}));
  EXPECT_EQ(w->s["eq_active"], Json("size")) << "the first line left";
  EXPECT_EQ(w->eq_mini->shown(), QStringList{SIZE});
  EXPECT_EQ(w->eq_mini->active(), SIZE);
  EXPECT_FALSE(win->button->isEnabled()) << "one line shows";
  EXPECT_EQ(saves, 1);
  // The bare signal, without set_shown: it tests how the main window reads an empty list, whatever
  // the editor would have made of it.
  emit w->eq_mini->visible(QStringList{});
  EXPECT_EQ(w->s["eq_show"], Json::array({"weight", "size"})) << "none means all";
  EXPECT_EQ(win->curve->shown(), (QStringList{WEIGHT, SIZE}));
  EXPECT_TRUE(win->button->isEnabled());
  EXPECT_TRUE(tracker->of("set").empty());
}

TEST_F(EqHub, TheWindowsButtonSwitchesLinesAsAPressOnTheOtherWould) {
  EqWindow* win = open();
  EXPECT_EQ(win->curve->active(), WEIGHT);
  // The button names the active line, and the WEIGHT line is called Gain there.
  EXPECT_EQ(win->button->text(), QStringLiteral("Editing Gain"));
  win->button->click();
  EXPECT_EQ(win->curve->active(), SIZE);
  EXPECT_EQ(win->button->text(), QStringLiteral("Editing Size"));
  EXPECT_EQ(w->s["eq_active"], Json("size"));
  EXPECT_EQ(w->eq_mini->active(), SIZE) << "the panel follows";
  win->button->click();
  EXPECT_EQ(w->s["eq_active"], Json("weight"));
}

// A stored place is used when it is four sound numbers, has a size and lies on a screen; otherwise
// the window goes 24 pixels in from the main window's lower left corner. For a main window at 10,
// 10 of 900 x 600 and a floating one 300 high, that is 34, 285, since QRect's bottom is 609.
TEST_F(EqHub, FirstPlaceAndStoredPlaces) {
  PELLIUM_REQUIRE(testing::require_display);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  struct Case {
    const char* name;
    Json stored;
    bool restored;
  };
  const Case cases[] = {
      {"none stored", Json(), false},
      {"a place on the screen", Json::array({screen.x() + 40, screen.y() + 30, 500, 300}), true},
      {"a place off every screen", Json::array({screen.right() + 5000, screen.y() + 30, 500, 300}), false},
      {"a damaged place", Json::array({"a", 1, 2, 3}), false},
      {"no size", Json::array({10, 10, 0, 300}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    w->move(screen.x() + 10, screen.y() + 10);
    w->resize(900, 600);
    // Set before the window is first opened, because the opening is what reads it.
    w->s.set("eq_geom", c.stored);
    EqWindow* win = open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
    if (c.restored) {
      const auto& g = c.stored.as_array();
      EXPECT_EQ(win->geometry(), QRect(g[0].as_int(), g[1].as_int(), g[2].as_int(), g[3].as_int()));
    } else {
      const QRect g = w->geometry();
      EXPECT_EQ(win->pos(), QPoint(g.left() + 24, g.bottom() - win->height() - 24));
    }
    EXPECT_EQ(w->s["eq_geom"], c.stored) << "kept until the window is next hidden";
    TearDown();
  }
}

TEST_F(DesktopEqHub, EPressedTwice) {
  PELLIUM_REQUIRE(testing::require_display);
  EqWindow* win = open_by_key();
  ASSERT_NE(win, nullptr);
  EXPECT_TRUE(win->isVisible());
  EXPECT_TRUE(QTest::qWaitForWindowActive(win)) << "raised and active";
  saves = 0;
  // Sent to the floating window this time: the shortcut has to work there too, or the window could
  // not be closed with the key that opened it.
  QTest::keyClick(win, Qt::Key_E);
  EXPECT_FALSE(win->isVisible());
  const auto actions = tracker->of("action");
  ASSERT_EQ(actions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(actions[i].key, "equalizer");
    // The value is the state after the press: true for the opening, false for the hiding.
    EXPECT_EQ(actions[i].value, Json(Json::Object{{"v", i == 0}}));
  }
  const QRect g = win->geometry();
  EXPECT_EQ(w->s["eq_geom"], Json::array({g.x(), g.y(), g.width(), g.height()}));
  EXPECT_EQ(on_disk()["eq_geom"], w->s["eq_geom"]);
  EXPECT_EQ(saves, 1) << "the hiding stored the place";
  EXPECT_TRUE(tracker->of("set").empty()) << "the place is the program's";
  EXPECT_TRUE(win->restore(w->s["eq_geom"])) << "what hiding gives, restore takes";
}

TEST_F(DesktopEqHub, HidingTheWindowMidDragEndsTheEditAsAReleaseWould) {
  PELLIUM_REQUIRE(testing::require_display);
  EqWindow* win = open_by_key();
  ASSERT_NE(win, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win));
  EqCurve* c = win->curve;
  const QRectF plot = c->_plot();
  // Where the default curve has its seventh point, in the editor's own coordinates; the press must
  // land on a point to start a drag.
  const QPointF on(EqCurve::_x(EQ_HOME[6], plot), EqCurve::_y(1.0, plot));
  // Delivers the event straight to the editor and returns once it is handled, so the checks after
  // it need no waiting and the real pointer plays no part. A move names no button of its own but
  // carries the held one.
  auto send = [&](QEvent::Type type, QPointF p, Qt::MouseButton b, Qt::MouseButtons held) {
    QMouseEvent e(type, p, c->mapToGlobal(p), b, held, Qt::NoModifier);
    QApplication::sendEvent(c, &e);
  };
  tracker->calls.clear();
  saves = 0;
  const double t0 = clock.now();
  send(QEvent::MouseButtonPress, on, Qt::LeftButton, Qt::LeftButton);
  send(QEvent::MouseMove, on + QPointF(0, -40), Qt::NoButton, Qt::LeftButton);
  ASSERT_NE(w->s["weq"], eq_to_json(EQ_DEFAULT)) << "the drag reached the settings";
  EXPECT_EQ(w->eq_mini->points(WEIGHT), c->points(WEIGHT)) << "and the panel's editor";
  EXPECT_EQ(saves, 0);
  clock.advance(0.8);
  QTest::keyClick(win, Qt::Key_E);  // the button still held
  EXPECT_FALSE(win->isVisible());
  const auto sets = tracker->of("set");
  ASSERT_EQ(sets.size(), 1u) << "the edit ended with the hiding";
  EXPECT_EQ(sets[0].key, "weq");
  EXPECT_EQ(*sets[0].info.was, eq_to_json(EQ_DEFAULT));
  // The drag counts from the press at t0 to the hiding 0.8 s later; no release is ever sent.
  EXPECT_EQ(*sets[0].info.began, t0);
  EXPECT_NEAR(*sets[0].info.drag_s, 0.8, 1e-9);
  EXPECT_EQ(on_disk()["weq"], w->s["weq"]);
}

TEST_F(EqHub, AResetPutsTheLevelLinesAndBothLinesIntoBothEditors) {
  EqWindow* win = open();
  show_in(win->curve, QStringList{SIZE});
  // Left unfinished on purpose, so the reset meets an edit in hand as well as a hidden line.
  emit w->eq_mini->changed(SIZE, bent(3.0), false);
  tracker->calls.clear();
  w->_reset();
  for (EqCurve* c : {w->eq_mini, win->curve}) {
    EXPECT_EQ(c->points(SIZE), EQ_DEFAULT);
    EXPECT_EQ(c->points(WEIGHT), EQ_DEFAULT);
    EXPECT_EQ(c->shown(), (QStringList{WEIGHT, SIZE}));
  }
  EXPECT_TRUE(w->_eq_was.empty()) << "the begun edit is dropped";
  const auto sets = tracker->of("set");
  ASSERT_EQ(sets.size(), 1u) << "only the reset's own report";
  EXPECT_EQ(sets[0].key, "eq");
  // The report starts from the value stored at the reset, 3.0, not from the default the dropped
  // edit had begun with. WEIGHT was at its default already and gives no report.
  EXPECT_EQ(*sets[0].info.was, eq_to_json(bent(3.0)));
}

}  // namespace
}  // namespace pellium
