/*
 * Plays mouse and wheel input into the handlers the main window puts on its view, then checks the
 * settings, the number of saves and the drag reports that result. The fixture shows the window and
 * measures the view first, because the table writes its gestures and results in terms of that
 * size. One window serves the whole table, so each row sets its starting values, clears the
 * records, sends its steps and drops any hold left over. Two further tests send a double click
 * through Qt's own test input and turn the wheel over the size slider.
 */
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include "pellium/render/view.h"
#include "pellium/sphere/sphere.h"
#include "tests/appwindow/act_fixture.h"
#include "tests/support/services.h"

namespace pellium {
namespace {

class Gestures : public testing::ActWindow {
 public:
  // One mouse event through the handler the window installed on its view.
  enum Kind { Press, Double, Move, MoveUp, Release };
  struct Step {
    Kind kind;
    double x, y;
  };

 protected:
  // The view is measured only once the window is exposed, at the size it really got. The records
  // are cleared last, so that nothing noted while the window was made and shown counts towards a
  // test.
  void SetUp() override {
    ActWindow::SetUp();
    w->resize(900, 600);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    W = w->view->width();
    H = w->view->height();
    ASSERT_GT(W, 1);
    ASSERT_GT(H, 1);
    tracker->calls.clear();
    saves = 0;
  }

  // Calls the handler directly, so a step reaches it without Qt's event delivery. The ASSERT
  // leaves only this function: a missing handler fails the test, but the caller goes on to its
  // next step.
  void send(const Step& st) {
    const QPointF p(st.x, st.y);
    // Qt keeps the buttons still down apart from the button that caused the event. A release is
    // caused by the left button with none left down; a drag move is caused by no button with the
    // left one down. MoveUp has neither, as when the release was never seen.
    const auto held = st.kind == MoveUp || st.kind == Release ? Qt::NoButton : Qt::LeftButton;
    const QEvent::Type type = st.kind == Press    ? QEvent::MouseButtonPress
                              : st.kind == Double ? QEvent::MouseButtonDblClick
                              : st.kind == Release ? QEvent::MouseButtonRelease
                                                   : QEvent::MouseMove;
    const auto button = st.kind == Move || st.kind == MoveUp ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, p, p, button, held, Qt::NoModifier);
    MouseHandlers& m = w->view->mouse;
    auto& handler = st.kind == Press ? m.press : st.kind == Double ? m.double_click : st.kind == Release ? m.release : m.move;
    ASSERT_TRUE(handler) << "the window put its handler on the view";
    handler(&e);
  }
  int W = 0, H = 0;
};

// Only the keys named in want are compared, while saves must match exactly. With dragged empty
// there must be no drag report; otherwise the keys of the last report are compared, so a row may
// make several.
struct GestureCase {
  const char* name;
  std::vector<std::pair<std::string, Json>> start;
  std::function<std::vector<Gestures::Step>(double W, double H)> steps;
  std::function<std::vector<std::pair<std::string, double>>(double W, double H)> want;
  int saves;
  std::vector<std::string> dragged;  // keys of the one drag report, or none
};

TEST_F(Gestures, Table) {
  using G = Gestures;
  const std::vector<std::pair<std::string, Json>> room = {{"sphere", true}, {"sphere_room", true}};
  const GestureCase cases[] = {
      {"far right holds posx at 1; back to the double click gives its values", {},
       [](double W, double) { return std::vector<G::Step>{{G::Double, 10, 10}, {G::Move, 10 + 3 * W, 10}}; },
       [](double, double) { return std::vector<std::pair<std::string, double>>{{"posx", 1.0}, {"posy", 0.5}}; },
       0, {}},
      {"...and back", {},
       [](double W, double) {
         // A hold measures from the double click, not from the last move: 3 * W to the right would
         // give 3.5, held at 1, and coming back gives 0.5. Adding up limited steps would end at 0.
         // The release still saves, but an unchanged position is not reported.
         return std::vector<G::Step>{{G::Double, 10, 10}, {G::Move, 10 + 3 * W, 10}, {G::Move, 10, 10}, {G::Release, 10, 10}};
       },
       [](double, double) { return std::vector<std::pair<std::string, double>>{{"posx", 0.5}, {"posy", 0.5}}; },
       1, {}},
      {"the whole width moves posx by 1, the whole height down lowers posy by 1",
       {{"posx", 0.0}, {"posy", 1.0}},
       [](double W, double H) {
         // Mouse y grows downwards while posy grows upwards, so moving down by H takes posy from 1
         // to 0.
         return std::vector<G::Step>{{G::Double, 0, 0}, {G::Move, W, H}, {G::Release, W, H}};
       },
       [](double, double) { return std::vector<std::pair<std::string, double>>{{"posx", 1.0}, {"posy", 0.0}}; },
       1, {"posx", "posy"}},
      {"three drags to the right by the height turn the eye by -360", room,
       [](double, double H) {
         std::vector<G::Step> v;
         // Sideways turning is measured against the height, not the width: each drag by H turns
         // -120, and three add up to -360, which is kept rather than wrapped to 0.
         for (int i = 0; i < 3; ++i) v.insert(v.end(), {{G::Press, 0, 5}, {G::Move, H, 5}, {G::Release, H, 5}});
         return v;
       },
       [](double, double) {
         return std::vector<std::pair<std::string, double>>{{"sphere_yaw", -360.0}, {"posx", 0.5}};
       },
       3, {"sphere_yaw", "sphere_pitch"}},
      {"down stops the pitch at 60", room,
       [](double, double H) { return std::vector<G::Step>{{G::Press, 5, 0}, {G::Move, 5, 5 * H}}; },
       [](double, double) { return std::vector<std::pair<std::string, double>>{{"sphere_pitch", 60.0}}; }, 0, {}},
      {"up stops it at -9", room,
       [](double, double H) { return std::vector<G::Step>{{G::Press, 5, H}, {G::Move, 5, -5 * H}}; },
       [](double, double) { return std::vector<std::pair<std::string, double>>{{"sphere_pitch", -9.0}}; }, 0, {}},
      {"a fitted rectangle takes nothing", {{"rect", true}, {"rect_fit", true}},
       [](double W, double) {
         return std::vector<G::Step>{{G::Double, 10, 10}, {G::Move, W, 10}, {G::Release, W, 10}};
       },
       [](double, double) { return std::vector<std::pair<std::string, double>>{{"posx", 0.5}}; }, 0, {}},
      {"a rectangle not fitted moves", {{"rect", true}, {"rect_fit", false}},
       [](double W, double) {
         return std::vector<G::Step>{{G::Double, 0, 10}, {G::Move, W / 4, 10}, {G::Release, W / 4, 10}};
       },
       [](double, double) { return std::vector<std::pair<std::string, double>>{{"posx", 0.75}}; }, 1,
       {"posx", "posy"}},
      {"a double click in the room: press and double click, the ring's hold wins", room,
       [](double W, double) {
         // The first press and release make one save without any movement. The last move then
         // shifts only posx, by a quarter to 0.75, leaving the yaw at 0, and the final release
         // makes the second save.
         return std::vector<G::Step>{{G::Press, 0, 10}, {G::Release, 0, 10}, {G::Press, 0, 10},
                                     {G::Double, 0, 10}, {G::Move, W / 4, 10}, {G::Release, W / 4, 10}};
       },
       [](double, double) {
         return std::vector<std::pair<std::string, double>>{{"posx", 0.75}, {"sphere_yaw", 0.0}};
       },
       2, {"posx", "posy"}},
      {"a press and release in the room without moving: saved, not reported", room,
       [](double, double) { return std::vector<G::Step>{{G::Press, 5, 5}, {G::Release, 5, 5}}; },
       [](double, double) { return std::vector<std::pair<std::string, double>>{{"sphere_yaw", 0.0}}; }, 1, {}},
      {"a press outside the room takes nothing", {},
       [](double W, double) {
         return std::vector<G::Step>{{G::Press, 5, 5}, {G::Move, W, 5}, {G::Release, W, 5}};
       },
       [](double, double) { return std::vector<std::pair<std::string, double>>{{"sphere_yaw", 0.0}}; }, 0, {}},
      {"a move with the button up ends the hold unsaved; later moves do nothing", {},
       [](double W, double) {
         // The move at W / 2 arrives with the button up, so it ends the hold without being
         // applied: posx stays at 0.75 from W / 4. The drag is reported all the same.
         return std::vector<G::Step>{
             {G::Double, 0, 10}, {G::Move, W / 4, 10}, {G::MoveUp, W / 2, 10}, {G::Move, W, 10}, {G::Release, W, 10}};
       },
       [](double, double) { return std::vector<std::pair<std::string, double>>{{"posx", 0.75}}; }, 0,
       {"posx", "posy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w->s.set("sphere_yaw", 0.0);
    w->s.set("sphere_pitch", sphere::PITCH_HOME);
    for (auto k : {"posx", "posy"}) w->s.set(k, 0.5);
    // sphere_room is not reset here and may stay on from an earlier row; sphere being off is
    // enough to leave the room. The row's own start values come after these, so they win.
    for (auto k : {"sphere", "orb", "rect", "rect_fit"}) w->s.set(k, false);
    for (const auto& [k, v] : c.start) w->s.set(k, v);
    tracker->calls.clear();
    saves = 0;
    for (const auto& st : c.steps(W, H)) send(st);
    for (const auto& [k, v] : c.want(W, H)) EXPECT_NEAR(w->s[k].as_double(), v, 1e-9) << k;
    EXPECT_EQ(saves, c.saves);
    const auto drags = tracker->of("drag");
    if (c.dragged.empty()) {
      EXPECT_TRUE(drags.empty());
    } else {
      ASSERT_FALSE(drags.empty());
      EXPECT_EQ(drags.back().keys, c.dragged);
    }
    EXPECT_TRUE(tracker->of("set").empty()) << "a drag is no slider change";
    // Some rows stop with the button still down. Ending the hold here, after the checks, keeps it
    // from reaching into the next row.
    w->_grab_end();
  }
}

TEST_F(Gestures, TheSecondClickOfARealDoubleClickIsAPressAndADoubleClick) {
  for (auto k : {"sphere", "sphere_room"}) w->s.set(k, true);
  // What reaches the window's handlers, and the holds after each.
  std::vector<std::string> seen;
  MouseHandlers& m = w->view->mouse;
  auto note = [&](std::function<void(QMouseEvent*)>& h, const char* name) {
    // The init capture copies the old handler before h is replaced; calling h itself would recurse
    // without end. The holds are read after the inner call, so each note shows what the event left
    // behind.
    h = [this, &seen, name, inner = h](QMouseEvent* e) {
      inner(e);
      seen.push_back(std::string(name) + (w->_look ? " look" : "") + (w->_drag ? " drag" : ""));
    };
  };
  note(m.press, "press");
  note(m.double_click, "double");
  note(m.release, "release");
  QTest::mouseDClick(w->view->window(), Qt::LeftButton, {}, QPoint(W / 2, H / 2));
  // The double click adds the drag while the look hold is still there, and the one release ends
  // both.
  EXPECT_EQ(seen, (std::vector<std::string>{"press look", "release", "press look", "double look drag", "release"}));
  EXPECT_EQ(saves, 2) << "each release of a hold saves";
}

TEST_F(Gestures, TheWheelOverTheRoomMovesTheSizeSlider) {
  struct Row {
    int delta;
    bool room;
    int moved;
  };
  // Three units of wheel angle make one slider step: 120 gives 40, 15 gives 5, and 1 is too little
  // to move it.
  const Row rows[] = {{120, true, 40}, {15, true, 5}, {1, true, 0}, {-120, true, -40}, {120, false, 0}};
  QSlider* size = w->sliders.at("size").first;
  ASSERT_EQ(size->maximum(), 1000);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.delta);
    w->s.set("sphere", r.room);
    w->s.set("sphere_room", true);
    size->setValue(500);
    QWheelEvent e(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, r.delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    w->view->mouse.wheel(&e);
    EXPECT_EQ(size->value(), 500 + r.moved);
    // The setting is the slider value over its maximum of 1000, so 540 gives 0.54. Checking both
    // shows that the wheel keeps slider and setting in step.
    EXPECT_NEAR(w->s["size"].as_double(), (500 + r.moved) / 1000.0, 1e-12) << "through the slider's own handler";
  }
}

}  // namespace
}  // namespace pellium
