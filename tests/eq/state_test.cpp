// Construction, the getters and setters, and the plot geometry.
#include <cmath>

#include "tests/eq/fixture.h"

namespace pellium::testing {
namespace {

// Compares EqCurve with hand-worked values, case table by case table. Construction, stored lines
// and point access are checked on a bare widget, while tests with mouse events use the Shown
// fixture. The setter tests first press a point, so that _grab holds a gesture for the setter to
// drop or leave. They then drag on and read in Signals what was sent. The geometry tests mostly
// call the static mappings with a made-up rectangle, so their numbers depend on that rectangle and
// not on a widget's size.
TEST(EqState, ConstructorCases) {
  struct Case {
    const char* name;
    QString active;
    QStringList shown;
    QStringList want_shown;
    QString want_active;
  };
  // The given list is filtered and put in a fixed order: {S, W} comes back as {W, S}, and {"bass",
  // "treble"} filters down to nothing, which counts as no choice and shows both. The active key
  // must be among the shown lines, so asking for W with only S shown makes S active.
  const Case cases[] = {
      {"defaults", W, {}, {W, S}, W},
      {"display order, not the given order", W, {S, W}, {W, S}, W},
      {"size alone: the weight line cannot be active", W, {S}, {S}, S},
      {"no line key shows both", S, {"bass", "treble"}, {W, S}, S},
      {"an active key that is no line", "bass", {W}, {W}, W},
  };
  for (const auto& c : cases) {
    EqCurve e(Json(), Json(), false, c.active, nullptr, c.shown);
    EXPECT_EQ(e._shown, c.want_shown) << c.name;
    EXPECT_EQ(e.active(), c.want_active) << c.name;
  }
  EqCurve plain;
  EXPECT_FALSE(plain.compact);
  EXPECT_EQ(plain.points(W), EQ_DEFAULT);
  EXPECT_EQ(plain.points(S), EQ_DEFAULT);
  EXPECT_EQ(plain.minimumSize(), QSize(200, 218));
  EXPECT_EQ(plain.sizeHint(), QSize(620, 318));
  EXPECT_TRUE(plain.hasMouseTracking());
  EXPECT_EQ(plain.toolTip(), eq::key(eq::TIP));
  EXPECT_FALSE(plain._busy());
  EqCurve small(Json(), Json(), true);
  EXPECT_EQ(small.minimumSize(), QSize(200, 100));
  EXPECT_EQ(small.sizeHint(), QSize(280, 112));

  // _other() names the line that is not active even when it is hidden: S is active here and W is
  // not shown.
  EqCurve only_size(Json(), Json(), false, W, nullptr, {S});
  EXPECT_EQ(only_size._other(), W);
}

TEST(EqState, LinesFromSettingsValues) {
  // A stored line that is valid is kept; anything unusable is the level line.
  Json::Array raised;
  // A stored line is an array of [position, gain] pairs. This one has the home positions, so
  // reading it back must equal level(2.0).
  for (double u : EQ_HOME) raised.push_back(Json(Json::Array{Json(u), Json(2.0)}));
  // The first argument is the size line and the second the weight line. A bad value for one leaves
  // the other as stored.
  EqCurve e(Json("not a line"), Json(raised));
  EXPECT_EQ(e.points(S), EQ_DEFAULT);
  EXPECT_EQ(e.points(W), level(2.0));
  EXPECT_EQ(e.points(), level(2.0)) << "no key: the active line";
  // An unknown key is an error when reading or writing points, with a different exception for
  // each. set_active ignores such a key instead.
  EXPECT_THROW(e.points("bass"), std::out_of_range);
  EXPECT_THROW(e.set_points("bass", EQ_DEFAULT), std::invalid_argument);
}

TEST(EqState, PointsAreCopiesAndPtsIsTheLine) {
  EqCurve e;
  EqPoints got = e.points();
  got[3].gain = 3.0;
  EXPECT_EQ(e.points(), EQ_DEFAULT);
  // W is active by default, so a write through _pts() lands in _curves under W.
  e._pts()[3].gain = 3.0;
  EXPECT_EQ(e._curves.at(W)[3].gain, 3.0);
}

TEST(EqState, SettersDropGesturesSilently) {
  struct Case {
    const char* name;
    std::function<void(EqCurve&)> call;
    QStringList want_shown;
    QString want_active;
    // True when the call alters the shown lines, the active line or the active line's points.
    // Showing W alone counts although W stays active, because S disappears. An empty list does not
    // count, because it means both lines and both are shown already.
    bool changes;
  };
  const Case cases[] = {
      {"set_active size", [](EqCurve& e) { e.set_active(S); }, {W, S}, S, true},
      {"set_active the active line", [](EqCurve& e) { e.set_active(W); }, {W, S}, W, false},
      {"set_active no line", [](EqCurve& e) { e.set_active("mid"); }, {W, S}, W, false},
      {"set_shown size alone moves the active line", [](EqCurve& e) { e.set_shown({S}); }, {S}, S, true},
      {"set_shown empty shows both", [](EqCurve& e) { e.set_shown({}); }, {W, S}, W, false},
      {"set_shown weight alone", [](EqCurve& e) { e.set_shown({W, "x"}); }, {W}, W, true},
      {"set_points active", [](EqCurve& e) { e.set_points(W, level(2.0)); }, {W, S}, W, true},
  };
  for (const auto& c : cases) {
    Shown e;
    Signals sig(*e);
    press(e.w.get(), at(*e, W, 1));  // a held point
    ASSERT_TRUE(e->_grab) << c.name;
    c.call(*e);
    EXPECT_EQ(e->_shown, c.want_shown) << c.name;
    EXPECT_EQ(e->active(), c.want_active) << c.name;
    EXPECT_EQ(e->_busy(), !c.changes) << c.name << ": a setter that changes something drops the gesture";
    // The mouse goes on moving after the setter, as a user's hand would, so a gesture that was
    // only half dropped would show up in the log.
    drag(e.w.get(), at(*e, W, 1) - QPointF(0, 40));
    release(e.w.get(), at(*e, W, 1) - QPointF(0, 40));
    // Where nothing changed the gesture lives on and its drag may rightly send changes, so the log
    // is not checked.
    if (c.changes) {
      EXPECT_TRUE(sig.log.empty()) << c.name << ": nothing is sent, not even the release's final change";
    }
  }
}

TEST(EqState, SetActiveShowsAHiddenLine) {
  Shown e;
  e->set_shown({W});
  // Created after set_shown, so the log speaks for set_active alone.
  Signals sig(*e);
  e->set_active(S);
  EXPECT_EQ(e->_shown, (QStringList{W, S}));
  EXPECT_EQ(e->active(), S);
  EXPECT_TRUE(sig.log.empty());
}

TEST(EqState, SetPointsOnTheOtherLineKeepsTheGesture) {
  Shown e;
  Signals sig(*e);
  press(e.w.get(), at(*e, W, 1));
  // The held point belongs to W, so new points for S leave it valid and the gesture can go on.
  e->set_points(S, level(2.0));
  EXPECT_TRUE(e->_grab);
  drag(e.w.get(), at(*e, W, 1) - QPointF(0, 40));
  release(e.w.get(), at(*e, W, 1) - QPointF(0, 40));
  // folded() joins repeated changes into a count: one drag step gives x1, and the release adds the
  // final change.
  EXPECT_EQ(sig.folded(), (std::vector<std::string>{"changed weight x1", "changed weight final"}));
}

TEST(EqGeometry, PlotRectangles) {
  struct Case {
    bool compact;
    QSize size;
    QRectF plot;
  };
  // The margins are fixed and the plot takes the rest. Compact loses 12 in width and 42 in height,
  // so 280x112 leaves 268x70. The full editor loses 60 and 72, so 620x318 leaves 560x246.
  const Case cases[] = {
      {true, {280, 112}, {6, 18, 268, 70}},
      {false, {620, 318}, {46, 26, 560, 246}},
      {true, {200, 100}, {6, 18, 188, 58}},
      {false, {200, 218}, {46, 26, 140, 146}},
  };
  for (const auto& c : cases) {
    Shown e(c.compact, c.size);
    EXPECT_EQ(e->_plot(), c.plot) << c.size.width() << "x" << c.size.height();
  }
  Shown e;
  e->resize(700, 400);
  EXPECT_EQ(e->_plot(), QRectF(46, 26, 640, 328)) << "no cache: a resize shows at the next call";
}

TEST(EqGeometry, MappingsAndDegeneratePlots) {
  // Gains from 0.25 to 4 are four octaves over 246 pixels, 61.5 each. x4 lies at the top, 26, x1
  // two octaves lower at 26 + 123 = 149, and x0.25 at 272.
  const QRectF r(46, 26, 560, 246);
  EXPECT_DOUBLE_EQ(EqCurve::_x(0.5, r), 326.0);
  EXPECT_DOUBLE_EQ(EqCurve::_u(326.0, r), 0.5);
  EXPECT_DOUBLE_EQ(EqCurve::_u(0.0, r), -46.0 / 560.0) << "not clamped";
  EXPECT_DOUBLE_EQ(EqCurve::_y(4.0, r), 26.0);
  EXPECT_DOUBLE_EQ(EqCurve::_y(1.0, r), 149.0);
  EXPECT_DOUBLE_EQ(EqCurve::_y(0.25, r), 272.0);
  EXPECT_DOUBLE_EQ(EqCurve::_log_gain(149.0, r), 0.0);
  EXPECT_DOUBLE_EQ(EqCurve::_log_gain(0.0, r), 2.0 + 26.0 / 61.5);
  // An empty plot must not divide by zero. With the divisor held at 1, x 12 gives (12 - 10) / 1 =
  // 2, and y 11 gives 2 - 4 * (11 - 10) / 1 = -2.
  const QRectF flat(10, 10, 0, 0);
  EXPECT_DOUBLE_EQ(EqCurve::_u(12.0, flat), 2.0) << "divides by max(1, width)";
  EXPECT_DOUBLE_EQ(EqCurve::_log_gain(11.0, flat), -2.0) << "divides by max(1, height)";
  EXPECT_DOUBLE_EQ(eq::_log_min(), -2.0);
  EXPECT_DOUBLE_EQ(eq::_log_max(), 2.0);
}

TEST(EqGeometry, GainEdgesAndSnapBand) {
  const QRectF r(46, 26, 560, 246);
  const double octave = 61.5;
  struct Case {
    double y;
    double snapped;
    double free;
  };
  // Outside the plot the gain is clamped, unlike _log_gain. Within 0.06 octave of x1, about 3.7
  // pixels here, snapping gives x1: 0.059 still snaps and 0.06 no longer does.
  const Case cases[] = {
      {26.0, 4.0, 4.0},
      {-100.0, 4.0, 4.0},
      {272.0, 0.25, 0.25},
      {400.0, 0.25, 0.25},
      {149.0 - 0.03 * octave, 1.0, std::exp2(0.03)},
      {149.0 + 0.059 * octave, 1.0, std::exp2(-0.059)},
      {149.0 - 0.06 * octave, std::exp2(0.06), std::exp2(0.06)},
      {149.0 - octave, 2.0, 2.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(EqCurve::_gain(c.y, r, true), c.snapped, 1e-12) << "y " << c.y;
    EXPECT_NEAR(EqCurve::_gain(c.y, r, false), c.free, 1e-12) << "y " << c.y;
  }
  EXPECT_EQ(EqCurve::_gain(149.0 - 0.03 * octave, r, true), 1.0) << "exactly x1 inside the band";
}

TEST(EqGeometry, GainTicksOnce) { EXPECT_EQ(eq::_gain_ticks(), (std::vector<double>{0.25, 0.5, 1.0, 2.0, 4.0})); }

TEST(EqGeometry, PolylineVertices) {
  EqCurve e;
  e.set_points(W, level(2.0));
  struct Case {
    double width;
    std::size_t n;
  };
  // The count is half the width rounded down, but at least 2, so that a line can still join both
  // edges: 5 gives 2, 6 gives 3 and 561 gives 280.
  const Case cases[] = {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {268, 134}, {560, 280}, {561, 280}};
  for (const auto& c : cases) {
    const QRectF r(10, 20, c.width, 100);
    const auto line = e._polyline(W, r);
    ASSERT_EQ(line.xs.size(), c.n) << c.width;
    ASSERT_EQ(line.ys.size(), c.n) << c.width;
    EXPECT_DOUBLE_EQ(line.xs.front(), 10.0);
    EXPECT_DOUBLE_EQ(line.xs.back(), 10.0 + c.width);
    // A level line must stay flat between its points too. At x2 it lies one octave of 25 pixels
    // below the top, at y 45.
    for (double y : line.ys) EXPECT_NEAR(y, EqCurve::_y(2.0, r), 1e-9);
  }
  const auto path = EqCurve::_path({1, 2, 3}, {4, 5, 7});
  // One move and two straight lines make three elements; a cubic segment would add three of its
  // own.
  ASSERT_EQ(path.elementCount(), 3);
  EXPECT_TRUE(path.elementAt(0).isMoveTo());
  EXPECT_EQ(QPointF(path.elementAt(2)), QPointF(3, 7));
}

}  // namespace
}  // namespace pellium::testing
