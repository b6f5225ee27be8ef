// The gesture machine, toggling, selection and home, as signal sequences.
#include <QCursor>
#include <QSignalSpy>

#include <cmath>
#include <functional>

#include "tests/eq/fixture.h"

namespace pellium::testing {
namespace {

using Log = std::vector<std::string>;

// A full-size editor with the weight line level at x1 (y 149) and the size
// line level at x2 (y 87.5), the weight line active.
struct Two {
  Shown e;
  // Borrowed from e, which owns the editor. Members initialise in declaration order, so this has
  // to stay below e.
  QWidget* w = e.w.get();
  Two() { e->set_points(S, level(2.0)); }
};

// The plot is logarithmic in gain: 61.5 px per doubling, so x1 at y 149 puts x2 at 149 - 61.5 =
// 87.5. The pixel positions in these tests rely on the editor's default size.
const QPointF P1(130, 149);     // weight point 1
const QPointF EMPTY(300, 40);   // away from the lines and points
const QPointF ON_LINE(300, 149);

// The wanted log is in folded form, where even a single non-final change carries a count, as in
// "changed weight x1".
struct Case {
  const char* name;
  std::function<void(Two&)> script;
  Log want;
};

// Gives each case a fresh editor. The recorder is connected after Two has set the size line, so
// the log holds what the script causes and no setup.
void run(const Case& c) {
  Two t;
  Signals sig(*t.e);
  c.script(t);
  EXPECT_EQ(sig.folded(), c.want) << c.name;
  EXPECT_FALSE(t.e->_busy()) << c.name << ": every case ends its gesture";
}

TEST(EqGestures, SignalSequences) {
  const Case cases[] = {
      {"press on the line, release without moving",
       [](Two& t) {
         press(t.w, ON_LINE);
         release(t.w, ON_LINE);
       },
       {}},
      {"a pull waits 3 px (Manhattan), then the same move pulls",
       [](Two& t) {
         press(t.w, ON_LINE);
         // Manhattan distance 2 + 0.9 = 2.9 stays under the threshold, so the press is still
         // pending. The next move, 2 + 1 = 3, reaches it and turns the press into a grab.
         drag(t.w, ON_LINE + QPointF(2, 0.9));
         EXPECT_TRUE(t.e->_press);
         drag(t.w, ON_LINE + QPointF(2, 1));
         EXPECT_FALSE(t.e->_press);
         EXPECT_TRUE(t.e->_grab);
         release(t.w, ON_LINE + QPointF(2, 1));
       },
       {"changed weight x1", "changed weight final"}},
      {"point drag",
       [](Two& t) {
         press(t.w, P1);
         drag(t.w, {130, 120});
         drag(t.w, {130, 110});
         release(t.w, {130, 110});
       },
       {"changed weight x2", "changed weight final"}},
      {"a drag back to the start still ends with a final change",
       [](Two& t) {
         press(t.w, P1);
         drag(t.w, {130, 120});
         // The points end up equal to the defaults, yet a final change is still due: listeners
         // have already been sent two steps and need to hear that the drag is over.
         drag(t.w, P1);
         release(t.w, P1);
         EXPECT_EQ(t.e->points(), EQ_DEFAULT);
       },
       {"changed weight x2", "changed weight final"}},
      {"a drag step inside the snap band changes nothing",
       [](Two& t) {
         press(t.w, P1);
         // 0.03 of a doubling is about 1.8 px, which snaps back to gain 1. With x unchanged too,
         // the line never differs, so neither a step nor a final change is sent.
         drag(t.w, P1 - QPointF(0, 0.03 * 61.5));
         release(t.w, P1 - QPointF(0, 0.03 * 61.5));
       },
       {}},
      {"a vertical sweep sets nothing",
       [](Two& t) {
         press(t.w, EMPTY);
         EXPECT_TRUE(t.e->_sweep);
         // Both positions share x 300, so the stretch swept along the axis has no width and takes
         // in no point.
         drag(t.w, EMPTY + QPointF(0, 30));
         release(t.w, EMPTY + QPointF(0, 30));
       },
       {}},
      {"a sweep across points",
       [](Two& t) {
         press(t.w, {100, 40});
         drag(t.w, {250, 200});
         // This second move is purely vertical and adds no step, which is why the log counts one
         // change for two moves.
         drag(t.w, {250, 190});
         release(t.w, {250, 190});
       },
       {"changed weight x1", "changed weight final"}},
      {"a press on the other line's point selects it, then holds it",
       [](Two& t) {
         press(t.w, at(*t.e, S, 6));
         EXPECT_EQ(t.e->_grab, 6);
         drag(t.w, at(*t.e, S, 6) + QPointF(0, -20));
         // The position is worked out again after the drag, so the release lands 20 px above the
         // point's new place. The log still shows a single step: a release reports the end and
         // adds no step of its own.
         release(t.w, at(*t.e, S, 6) + QPointF(0, -20));
       },
       {"selected size", "changed size x1", "changed size final"}},
      {"a move without the button ends a drag whose release was lost",
       [](Two& t) {
         press(t.w, P1);
         drag(t.w, {130, 120});
         // A move with no button held shows that the release went missing. It closes the drag, and
         // its own position is not reported as a step.
         hover(t.w, {130, 121});
       },
       {"changed weight x1", "changed weight final"}},
      {"the next press ends a drag whose release was lost",
       [](Two& t) {
         press(t.w, P1);
         drag(t.w, {130, 120});
         // This press first closes the old drag with its final change, then starts a sweep that
         // ends without moving and so adds nothing to the log.
         press(t.w, EMPTY);
         release(t.w, EMPTY);
       },
       {"changed weight x1", "changed weight final"}},
      {"hiding mid-drag sends the final change",
       [](Two& t) {
         press(t.w, P1);
         drag(t.w, {130, 120});
         // No release follows, so hiding itself has to end the gesture and put the cursor back.
         t.w->hide();
         EXPECT_EQ(t.w->cursor().shape(), Qt::ArrowCursor);
       },
       {"changed weight x1", "changed weight final"}},
      {"set_points on the active line mid-drag: the release sends nothing",
       [](Two& t) {
         press(t.w, P1);
         drag(t.w, {130, 120});
         // Replacing the line being dragged drops the gesture, so the later release has nothing
         // left to report.
         t.e->set_points(W, EQ_DEFAULT);
         release(t.w, {130, 120});
       },
       {"changed weight x1"}},
      {"a right press during a drag is ignored",
       [](Two& t) {
         press(t.w, P1);
         drag(t.w, {130, 120});
         press(t.w, {130, 120}, Qt::RightButton);
         // The left drag goes on as if the right press had not come: this move is its second step.
         drag(t.w, {130, 110});
         release(t.w, {130, 110});
       },
       {"changed weight x2", "changed weight final"}},
      {"a middle press does nothing",
       [](Two& t) {
         press(t.w, P1, Qt::MiddleButton);
         EXPECT_FALSE(t.e->_busy());
         release(t.w, P1, Qt::MiddleButton);
       },
       {}},
      {"a right press on a point at home does nothing",
       [](Two& t) {
         press(t.w, P1, Qt::RightButton);
         double_click(t.w, P1, Qt::RightButton);
       },
       {}},
  };
  for (const auto& c : cases) run(c);
}

TEST(EqGestures, DragKeepsTheOffsetAndItsLimits) {
  Two t;
  QSignalSpy spy(t.e.w.get(), &EqCurve::changed);
  press(t.w, P1 - QPointF(0, 4));  // 4 px above the point: close enough to take it
  // The grab remembers the 4 px between mouse and point, so the point does not jump to the mouse.
  // With the mouse at y 100 the point sits at y 104.
  ASSERT_EQ(t.e->_grab, 1);
  drag(t.w, {131, 100});
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toString(), W);
  EXPECT_EQ(spy.at(0).at(1).value<EqPoints>(), t.e->points()) << "a copy of the line as it is";
  EXPECT_FALSE(spy.at(0).at(2).toBool());
  const QRectF r = t.e->_plot();
  EXPECT_NEAR(EqCurve::_y(t.e->_pts()[1].gain, r), 104.0, 1e-9) << "4 px below the mouse";
  EXPECT_NEAR(EqCurve::_x(t.e->_pts()[1].u, r), 131.0, 1e-9);
  // Far outside the plot both coordinates are clamped: gain to its upper limit of 4, and the place
  // to EQ_GAP beyond point 0, so points keep their order.
  drag(t.w, {-500, -500});
  EXPECT_EQ(t.e->_pts()[1].gain, 4.0);
  EXPECT_NEAR(t.e->_pts()[1].u, t.e->_pts()[0].u + EQ_GAP, 1e-12) << "the lower end of its span";
  release(t.w, {-500, -500});
}

TEST(EqGestures, SnapUnlessCtrl) {
  struct Case {
    // Height above the x1 level in doublings of gain. The snap band ends somewhere between the two
    // values tried, 0.03 and 0.06.
    double lg;
    Qt::KeyboardModifiers mods;
    double want;
  };
  const Case cases[] = {
      {0.03, Qt::NoModifier, 1.0},
      {0.03, Qt::ControlModifier, std::exp2(0.03)},
      {0.06, Qt::NoModifier, std::exp2(0.06)},
      {0.06, Qt::ControlModifier, std::exp2(0.06)},
  };
  for (const auto& c : cases) {
    Two t;
    press(t.w, P1);
    // Moves the point well away first, to a gain of about 1.74. Otherwise a result of 1.0 could
    // just mean that it had never moved.
    drag(t.w, {130, 100});
    drag(t.w, {130, 149 - c.lg * 61.5}, c.mods);
    EXPECT_NEAR(t.e->_pts()[1].gain, c.want, 1e-12) << c.lg << " ctrl " << (c.mods != Qt::NoModifier);
    release(t.w, {130, 149 - c.lg * 61.5});
  }
}

TEST(EqGestures, SweepInterpolatesBetweenMousePositions) {
  Two t;
  const QRectF r = t.e->_plot();
  const QPointF a(EqCurve::_x(0.10, r), 40), b(EqCurve::_x(0.30, r), 260);
  press(t.w, a);
  ASSERT_TRUE(t.e->_sweep);
  drag(t.w, b);
  // Read before the release, so these are the values the sweep itself has set.
  const EqPoints pts = t.e->points();
  for (int i = 0; i < EQ_POINTS; ++i) {
    const double u = EQ_HOME[static_cast<std::size_t>(i)];
    EXPECT_EQ(pts[static_cast<std::size_t>(i)].u, u) << "places stay";
    if (u < 0.10 || u > 0.30) {
      EXPECT_EQ(pts[static_cast<std::size_t>(i)].gain, 1.0) << i;
    } else {
      // The expected height lies on the straight line between the two mouse positions. Halfway, at
      // u 0.20, that is 40 + 220 * 0.5 = 150.
      const double y = a.y() + (b.y() - a.y()) * (u - 0.10) / 0.20;
      EXPECT_NEAR(pts[static_cast<std::size_t>(i)].gain, EqCurve::_gain(y, r, true), 1e-9) << i;
    }
  }
  EXPECT_EQ(t.e->_mouse, b);
  EXPECT_EQ(t.w->cursor().shape(), Qt::CrossCursor);
  release(t.w, b);
}

TEST(EqGestures, SweepStartsInTheMargins) {
  Two t;
  press(t.w, {10, 200});
  EXPECT_TRUE(t.e->_sweep);
  // _mouse is set while the sweep runs, even out here in the margin, and is empty again after the
  // release.
  EXPECT_TRUE(t.e->_mouse);
  release(t.w, {10, 200});
  EXPECT_FALSE(t.e->_mouse);
}

// ---- Toggling, selection and home ----

TEST(EqToggle, SignalSequences) {
  // Centre of a line's name: 0 is weight, 1 is size. The chips are asked for at each call, so the
  // place fits the editor's state at that moment.
  const auto chip = [](Two& t, int k) { return t.e->_chips()[static_cast<std::size_t>(k)].second.center(); };
  const Case cases[] = {
      {"switching off the active line",
       [&](Two& t) {
         press(t.w, chip(t, 0));
         release(t.w, chip(t, 0));
         EXPECT_EQ(t.e->active(), S);
       },
       {"visible size", "selected size"}},
      {"switching off the other line",
       [&](Two& t) {
         press(t.w, chip(t, 1));
         release(t.w, chip(t, 1));
         EXPECT_EQ(t.e->active(), W);
       },
       {"visible weight"}},
      {"the last shown line stays",
       [&](Two& t) {
         // Hiding the active weight line this way makes size active without any signal, so the
         // empty log covers this call as well as the refused click.
         t.e->set_shown({S});
         press(t.w, chip(t, 1));
         release(t.w, chip(t, 1));
       },
       {}},
      {"a hidden line comes back in display order",
       [&](Two& t) {
         t.e->set_shown({S});
         press(t.w, chip(t, 0));
         release(t.w, chip(t, 0));
         EXPECT_EQ(t.e->active(), S);
       },
       {"visible weight,size"}},
      {"a double click on the active line's name toggles twice",
       [&](Two& t) {
         // The first press hides weight and passes the selection to size. The second shows weight
         // again but does not hand the selection back.
         double_click(t.w, chip(t, 0));
         EXPECT_EQ(t.e->shown(), (QStringList{W, S}));
         EXPECT_EQ(t.e->active(), S);
       },
       {"visible size", "selected size", "visible weight,size"}},
      {"a double click on the only line's name does nothing",
       [&](Two& t) {
         t.e->set_shown({W});
         double_click(t.w, chip(t, 0));
       },
       {}},
      {"a name click ends a drag whose release was lost, with its report",
       [&](Two& t) {
         press(t.w, P1);
         drag(t.w, {130, 120});
         // No release follows, because a press on a name toggles at once and starts no gesture.
         // The old drag's final change comes before the toggle's own signal.
         press(t.w, chip(t, 1));
       },
       {"changed weight x1", "described size", "changed weight final", "visible weight"}},
      {"a double click on the other line: an ordinary second press, no home",
       [&](Two& t) {
         // Point 6 is put off its home at 0.5, so a wrong trip home would show up as a changed
         // place.
         t.e->set_points(S, [] {
           EqPoints p = level(2.0);
           p[6].u = 0.52;
           return p;
         }());
         const QPointF p6 = at(*t.e, S, 6);
         press(t.w, p6);
         release(t.w, p6);
         // Sent directly instead of through double_click, whose closing release would let go of
         // the point before the grab can be checked.
         mouse(t.w, QEvent::MouseButtonDblClick, p6, Qt::LeftButton, Qt::LeftButton);
         EXPECT_EQ(t.e->points(S)[6].u, 0.52);
         EXPECT_EQ(t.e->_grab, 6) << "the second press holds the point";
         release(t.w, p6);
       },
       {"selected size"}},
  };
  for (const auto& c : cases) run(c);
}

TEST(EqHome, Cases) {
  struct HomeCase {
    const char* name;
    std::function<void(EqPoints&)> shape;
    std::function<void(Two&)> act;
    int point;
    EqPoint want;
    // Whether exactly one final change is expected. The raw log is compared, so a non-final step
    // on the way home would fail the case.
    bool sent;
  };
  const auto moved = [](EqPoints& p) { p[6] = {0.52, 2.0}; };
  // In the case on the line, point 7 is off by a gain of 1e-9, too little to move the line from y
  // 149, while the exact gain comparison still proves the reset.
  const HomeCase cases[] = {
      {"right press on a point", moved, [](Two& t) { press(t.w, at(*t.e, W, 6), Qt::RightButton); }, 6, {0.5, 1.0},
       true},
      {"left double click on a point", moved, [](Two& t) { double_click(t.w, at(*t.e, W, 6)); }, 6, {0.5, 1.0},
       true},
      {"left double click on the line: the point nearest along the axis",
       [](EqPoints& p) { p[7].gain = 1.0 + 1e-9, p[7].u = 0.62; },
       [](Two& t) { double_click(t.w, {EqCurve::_x(0.64, t.e->_plot()), 149}); }, 7, {0.6, 1.0}, true},
      {"left double click away from everything", moved, [](Two& t) { double_click(t.w, EMPTY); }, 6, {0.52, 2.0},
       false},
      {"home outside the room its neighbours leave: the nearest edge",
       [](EqPoints& p) {
         // Point 6 has its home at 0.5, below this neighbour, so it can go no lower than 0.55 +
         // EQ_GAP = 0.56. Its gain still returns fully to 1.
         p[5].u = 0.55;
         p[6] = {0.6, 2.0};
         p[7].u = 0.65;
       },
       [](Two& t) { press(t.w, at(*t.e, W, 6), Qt::RightButton); }, 6, {0.56, 1.0}, true},
  };
  for (const auto& c : cases) {
    Two t;
    EqPoints p = EQ_DEFAULT;
    c.shape(p);
    // Done before the recorder is connected, so the log covers the gesture alone.
    t.e->set_points(W, p);
    Signals sig(*t.e);
    c.act(t);
    const EqPoint got = t.e->points()[static_cast<std::size_t>(c.point)];
    EXPECT_NEAR(got.u, c.want.u, 1e-12) << c.name;
    EXPECT_EQ(got.gain, c.want.gain) << c.name;
    EXPECT_EQ(sig.log, c.sent ? Log{"changed weight final"} : Log{}) << c.name;
  }
}

TEST(EqSelect, OnlyAShownOtherLine) {
  Two t;
  Signals sig(*t.e);
  // Selecting the line that is already active is silent, as is selecting size below while it is
  // hidden. The single entry at the end comes from the last call.
  t.e->_select(W);
  t.e->set_shown({W});
  t.e->_select(S);
  EXPECT_EQ(t.e->active(), W);
  t.e->set_shown({W, S});
  t.e->_select(S);
  EXPECT_EQ(t.e->active(), S);
  EXPECT_EQ(sig.log, (Log{"selected size"}));
}

}  // namespace
}  // namespace pellium::testing
